// system show, system set.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "StoreFailure.h"
#include "ToolError.h"
#include "Values.h"

#include <cstdio>
#include <iostream>
#include <limits>

namespace {

// The server's code of a value its check refuses.
const char kCheckViolation[] = "23514";

// A year: the longest time a setting takes.
constexpr std::int64_t kMaxTimeMs = 31536000000LL;
// Bounds of submitter_priority_cap. Its negative min is what sends it down the signed path of
// CheckedValue.
constexpr std::int64_t kMinInt32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// The settings the tool knows, with the values they take. A key the store
// holds and the tool does not know (a newer store) is checked by the store
// alone.
struct TSettingRule {
    // Compared exactly with the store's key by RuleOf.
    const char* key;
    bool isTime;      // milliseconds; else a count
    bool zeroAllowed; // 0 means "none" or "for ever"
    // Inclusive bounds. When min >= 0, max also caps the unsigned parse in CheckedValue, and
    // zeroAllowed lets 0 through below min.
    std::int64_t min;
    std::int64_t max;
    // Printed after the value by system show.
    const char* meaning;
};

// Looked up by a linear scan, so order here does not matter. Output follows the store's ORDER BY
// key.
const TSettingRule kRules[] = {
    {"heartbeat_interval", true, false, 100, kMaxTimeMs, "how often a daemon writes its heartbeat"},
    {"lost_computer_time", true, false, 100, kMaxTimeMs,
     "a computer silent for this long counts as lost (at least run_lease + 2 * stop_grace_time + 1000 + "
     "heartbeat_interval)"},
    {"run_lease", true, false, 100, kMaxTimeMs,
     "a client's workers are stopped when no heartbeat of it reached the store for this long"},
    {"server_lease", true, false, 100, kMaxTimeMs, "how long the server's lease lasts without renewal"},
    {"stop_grace_time", true, false, 100, kMaxTimeMs, "how long a stopped worker gets before it is killed"},
    {"wait_query_interval", true, false, 100, kMaxTimeMs, "the least time between two state queries of a wait"},
    {"attempt_limit", false, false, 1, 1000,
     "starts of a task lost with their computer or timed out before the task fails"},
    {"default_retries", false, true, 0, 1000, "how many failed runs of a task that sets none are run again"},
    {"retry_delay", true, false, 100, kMaxTimeMs, "the wait before the first retry of a failed run, doubled with each"},
    {"retry_delay_max", true, false, 100, kMaxTimeMs, "the longest wait before a retry"},
    {"retention", true, true, 100, kMaxTimeMs, "how long ended tasks are kept (0: for ever)"},
    {"default_run_time_limit", true, true, 100, kMaxTimeMs, "the run-time limit of a task that sets none (0: none)"},
    {"submitter_priority_cap", false, false, kMinInt32, kMaxInt32,
     "the highest priority a submitter may give (an operator may give any)"},
    {"audit_retention", true, true, 100, kMaxTimeMs, "how long the audit is kept (0: for ever)"},
    {"black_hole_starts", false, true, 0, 1000,
     "a computer whose last this many starts failed within 5 s while those tasks finished elsewhere is "
     "drained (0: never)"},
    {"max_params_size", false, false, 4096, 1073741823, "the most bytes of a task's parameters (as x-ini text)"},
};

// First rule whose key matches, or nullptr for a key the tool does not know; callers then treat
// the value as an unchecked number.
const TSettingRule* RuleOf(const std::string& key)
{
    for (const TSettingRule& rule : kRules)
        if (key == rule.key)
            return &rule;
    return nullptr;
}

// One pair per row of zrpp.settings, sorted by key. Both show and set use it: set checks the key
// against it and lists its keys in the error.
std::vector<std::pair<std::string, long long>> ReadSettings(TZrStoreDb& store)
{
    QSqlQuery q = store.Exec("SELECT key, value FROM zrpp.settings ORDER BY key");
    std::vector<std::pair<std::string, long long>> settings;
    while (q.next())
        settings.emplace_back(q.value(0).toString().toStdString(), q.value(1).toLongLong());
    return settings;
}

int RunSystemShow(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    TZrStoreDb store(run);
    const auto settings = ReadSettings(store);
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("settings").BeginArray();
        for (const auto& [key, value] : settings) {
            const TSettingRule* rule = RuleOf(key);
            json.BeginObject().Key("key").String(key).Key("value").Int(value);
            // The unit is empty only for a known count. Known times and any key RuleOf does not
            // know are shown as "ms".
            json.Key("unit").String(rule && !rule->isTime ? "" : "ms").EndObject();
        }
        ZrToolPrintLine(json.EndArray().EndObject().Text());
        return kExitOk;
    }
    for (const auto& [key, value] : settings) {
        const TSettingRule* rule = RuleOf(key);
        // snprintf cuts the line at 119 characters. The key is padded to 24, the value
        // right-aligned in 12, and the unit padded to 3. A key not in kRules is quoted and gets no
        // meaning.
        char line[120];
        std::snprintf(line, sizeof line, "%-24s %12lld %-3s ", (rule ? key : ZrToolQuote(key)).c_str(), value,
                      rule && !rule->isTime ? "" : "ms");
        std::cout << line << (rule ? rule->meaning : "") << "\n";
    }
    return kExitOk;
}

// Joins the keys with ", " in store order: {"a", "b"} gives "a, b"; no settings give an empty
// list.
std::string KeyList(const std::vector<std::pair<std::string, long long>>& settings)
{
    std::string list;
    for (const auto& setting : settings)
        list += (list.empty() ? "" : ", ") + setting.first;
    return list;
}

// VALUE of a key the tool knows, within the key's range.
std::int64_t CheckedValue(const TSettingRule& rule, const std::string& key, const std::string& text)
{
    // Non-negative min: ZrParseUInt already refuses anything above rule.max, so only the lower
    // bound is checked here. Example: retention "0" is below 100 but zeroAllowed, so it is kept;
    // heartbeat_interval "50" is refused as below 100 ms.
    if (rule.min >= 0) {
        const std::int64_t value =
            static_cast<std::int64_t>(ZrParseUInt(text, static_cast<std::uint64_t>(rule.max), key));
        if (value < rule.min && !(rule.zeroAllowed && value == 0))
            throw TZrUsageError(key + ": " + text + " is below its least value " + std::to_string(rule.min) +
                                (rule.isTime ? " ms" : "") + (rule.zeroAllowed ? " (0 turns it off)" : ""));
        return value;
    }
    // Only the negative-min rule gets here. Example: "3000000000" parses but is above kMaxInt32,
    // so it is refused.
    const std::int64_t value = ZrParseInt(text, key);
    if (value < rule.min || value > rule.max)
        throw TZrUsageError(key + ": " + text + " is out of its range, from " + std::to_string(rule.min) + " to " +
                            std::to_string(rule.max));
    return value;
}

// Steps in order: the value is parsed and checked before the store is opened, so a usage error
// needs no connection. The key must then exist in the store, and only then is the store function
// called.
int RunSystemSet(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(2, 2, "KEY and VALUE");
    const std::string key = run.args.Positionals()[0];
    const std::string text = run.args.Positionals()[1];
    const TSettingRule* rule = RuleOf(key);
    // A key the tool does not know is only parsed as a signed integer; its range is left to the
    // store.
    const std::int64_t value = rule ? CheckedValue(*rule, key, text) : ZrParseInt(text, key);

    TZrStoreDb store(run);
    const auto settings = ReadSettings(store);
    // The key must be a row of the store. A key in kRules that the store lacks is refused too,
    // with the store's keys listed.
    bool known = false;
    for (const auto& setting : settings)
        known = known || setting.first == key;
    if (!known)
        throw TZrUsageError("unknown key " + ZrToolQuote(key) + "; the keys are: " + KeyList(settings));
    // The store checks the value once more, for a key this tool does not
    // know (23514), and refuses a login that is no operator.
    QSqlQuery q(store.Db());
    // The casts fix the argument types for the server; on failure the query's lastError is
    // examined below.
    if (!ZrExecBound(q, "SELECT zrpp.set_system_setting(?::text, ?::bigint)",
                     {QString::fromStdString(key), static_cast<qlonglong>(value)})) {
        // Out of range, or against the rule that ties the times together
        // (which the store's message names).
        if (ZrIsSqlState(q.lastError(), kCheckViolation))
            throw TZrUsageError(key + ": the task store refuses " + text + ": " + ZrServerMessage(q.lastError()));
        throw ZrStoreFailure(q.lastError());
    }
    // Echoes the parsed value, not the typed text, with the same unit rule as system show.
    std::cout << key << " = " << value << (rule && !rule->isTime ? "" : " ms") << "\n";
    return kExitOk;
}

} // namespace

// Built once on first call and returned by reference. The help of system set repeats the ranges of
// kRules, so the two must be changed together.
const std::vector<TZrCommand>& ZrSystemCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"system show",
         "[--json]",
         "show the system-wide settings of the task store",
         "Shows every system-wide setting with its value; times are in milliseconds.\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout: settings (key, value, unit)\n",
         {{"json", false, false}},
         RunSystemShow},
        {"system set",
         "KEY VALUE",
         "change one system-wide setting of the task store",
         "Sets KEY to VALUE for every computer. Times are whole milliseconds, at least 100 and at\n"
         "most 31536000000 (a year); retention, default_run_time_limit and audit_retention also\n"
         "take 0 (for ever, none, for ever); attempt_limit is 1 to 1000; default_retries and\n"
         "black_hole_starts are 0 (none, off) to 1000; submitter_priority_cap is any 32-bit whole\n"
         "number; max_params_size is 4096 to 1073741823 bytes. A retry waits retry_delay, doubled\n"
         "with each retry used, at most retry_delay_max. Daemons take a new value at their next\n"
         "pass. Only an operator may (exit 10 otherwise); the audit records the old value and the\n"
         "new.\n"
         "\n"
         "The times keep one rule, so that a computer's workers are stopped before its tasks may\n"
         "start elsewhere: lost_computer_time >= run_lease + 2 * stop_grace_time + 1000 (the kill\n"
         "margin) + heartbeat_interval. A value that breaks it is refused, naming the rule: to\n"
         "lengthen run_lease, lengthen lost_computer_time first; to shorten lost_computer_time,\n"
         "shorten the others first.\n"
         "\n"
         "Exit 2 for an unknown KEY, a VALUE out of range or one against the rule (nothing is changed).\n",
         {},
         RunSystemSet},
    };
    return commands;
}
