// system show, system set.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"
#include "Values.h"

#include <QSqlError>

#include <cstdio>
#include <iostream>
#include <limits>

namespace {

// A year: the longest time a setting takes.
constexpr std::uint64_t kMaxTimeMs = 31536000000ULL;

// The settings the tool knows, with the values they take. A key the store
// holds and the tool does not know (a newer store) is checked by the store
// alone.
struct TSettingRule {
    const char* key;
    bool isTime;      // milliseconds; else a count
    bool zeroAllowed; // 0 means "none" or "for ever"
    std::uint64_t min;
    std::uint64_t max;
    const char* meaning;
};

const TSettingRule kRules[] = {
    {"heartbeat_interval", true, false, 100, kMaxTimeMs, "how often a daemon writes its heartbeat"},
    {"lost_computer_time", true, false, 100, kMaxTimeMs, "a computer silent for this long counts as lost"},
    {"server_lease", true, false, 100, kMaxTimeMs, "how long the server's lease lasts without renewal"},
    {"stop_grace_time", true, false, 100, kMaxTimeMs, "how long a stopped worker gets before it is killed"},
    {"wait_query_interval", true, false, 100, kMaxTimeMs, "the least time between two state queries of a wait"},
    {"attempt_limit", false, false, 1, 1000, "starts of a task before it fails"},
    {"retention", true, true, 100, kMaxTimeMs, "how long ended tasks are kept (0: for ever)"},
    {"default_run_time_limit", true, true, 100, kMaxTimeMs, "the run-time limit of a task that sets none (0: none)"},
};

const TSettingRule* RuleOf(const std::string& key)
{
    for (const TSettingRule& rule : kRules)
        if (key == rule.key)
            return &rule;
    return nullptr;
}

std::vector<std::pair<std::string, long long>> ReadSettings(TZrStoreDb& store)
{
    QSqlQuery q = store.Exec("SELECT key, value FROM zrpp.system_settings ORDER BY key");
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
            json.Key("unit").String(rule && !rule->isTime ? "" : "ms").EndObject();
        }
        ZrToolPrintLine(json.EndArray().EndObject().Text());
        return kExitOk;
    }
    for (const auto& [key, value] : settings) {
        const TSettingRule* rule = RuleOf(key);
        char line[120];
        std::snprintf(line, sizeof line, "%-24s %12lld %-3s ", (rule ? key : ZrToolQuote(key)).c_str(), value,
                      rule && !rule->isTime ? "" : "ms");
        std::cout << line << (rule ? rule->meaning : "") << "\n";
    }
    return kExitOk;
}

std::string KeyList(const std::vector<std::pair<std::string, long long>>& settings)
{
    std::string list;
    for (const auto& setting : settings)
        list += (list.empty() ? "" : ", ") + setting.first;
    return list;
}

int RunSystemSet(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(2, 2, "KEY and VALUE");
    const std::string key = run.args.Positionals()[0];
    const std::string text = run.args.Positionals()[1];
    const TSettingRule* rule = RuleOf(key);
    std::uint64_t value = 0;
    if (rule) {
        value = ZrParseUInt(text, rule->max, key);
        if (value < rule->min && !(rule->zeroAllowed && value == 0))
            throw TZrUsageError(key + ": " + text + " is below its least value " + std::to_string(rule->min) +
                                (rule->isTime ? " ms" : "") + (rule->zeroAllowed ? " (0 turns it off)" : ""));
    } else {
        value = ZrParseUInt(text, std::numeric_limits<std::int64_t>::max(), key);
    }

    TZrStoreDb store(run);
    const auto settings = ReadSettings(store);
    bool known = false;
    for (const auto& setting : settings)
        known = known || setting.first == key;
    if (!known)
        throw TZrUsageError("unknown key " + ZrToolQuote(key) + "; the keys are: " + KeyList(settings));
    QSqlQuery q(store.Db());
    q.prepare(QStringLiteral("UPDATE zrpp.system_settings SET value = ? WHERE key = ?"));
    q.bindValue(0, static_cast<qlonglong>(value));
    q.bindValue(1, QString::fromStdString(key));
    if (!q.exec()) {
        // The store's own check, for a key this tool does not know.
        const std::string reason = q.lastError().text().toStdString();
        if (q.lastError().nativeErrorCode() == QLatin1String("23514"))
            throw TZrUsageError(key + ": the task store refuses " + text);
        throw TZrToolError(kExitFailure, "database: " + reason);
    }
    std::cout << key << " = " << value << (rule && !rule->isTime ? "" : " ms") << "\n";
    return kExitOk;
}

} // namespace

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
         "most 31536000000 (a year); retention and default_run_time_limit also take 0 (for ever,\n"
         "none); attempt_limit is 1 to 1000. Daemons take a new value at their next pass.\n"
         "\n"
         "Exit 2 for an unknown KEY or a VALUE out of range (nothing is changed).\n",
         {},
         RunSystemSet},
    };
    return commands;
}
