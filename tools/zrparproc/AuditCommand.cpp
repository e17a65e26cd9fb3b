// audit.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"
#include "Values.h"

#include <cstdio>
#include <iostream>
#include <limits>

namespace {

constexpr std::uint64_t kDefaultLimit = 100;

// One record of the audit; a detail that is null is empty.
struct TAuditRecord {
    // `hasDetail` separates a null detail from an empty one; JSON writes null for the first and ""
    // for the second.
    long long id = 0;
    std::string at, actor, action, target, detail;
    bool hasDetail = false;
};

// Passes `limit` to zrpp.read_audit and keeps the rows in the order the database function returns
// them. Columns 0 to 5 are id, time, actor, action, target and detail, as the SELECT lists them.
std::vector<TAuditRecord> ReadAudit(TZrStoreDb& store, std::uint64_t limit)
{
    // clang-format off
    QSqlQuery q = store.Exec("SELECT audit_id, " ZR_SQL_TIME("at") ", actor, action, target, detail "
                             "FROM zrpp.read_audit(?::integer)",
                             {static_cast<int>(limit)});
    // clang-format on
    std::vector<TAuditRecord> records;
    while (q.next()) {
        TAuditRecord r;
        r.id = q.value(0).toLongLong();
        r.at = q.value(1).toString().toStdString();
        r.actor = q.value(2).toString().toStdString();
        r.action = q.value(3).toString().toStdString();
        r.target = q.value(4).toString().toStdString();
        // Nullness is read before the conversion because a null detail converts to empty text.
        // Without the flag, JSON could not tell "no detail" from an empty one.
        r.hasDetail = !q.value(5).isNull();
        r.detail = q.value(5).toString().toStdString();
        records.push_back(std::move(r));
    }
    return records;
}

// Runs the audit command. The default of 100 records applies only when --limit is absent; an
// explicit 0 is refused before the database is opened.
int RunAudit(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    std::uint64_t limit = kDefaultLimit;
    if (run.args.Has("limit")) {
        // Bounding --limit by the largest 32-bit signed value lets ReadAudit cast it to int
        // without overflow. For example, "--limit 5" gives 5, and "--limit 0" parses but is
        // refused on the next line.
        limit = ZrParseUInt(run.args.Value("limit"), std::numeric_limits<std::int32_t>::max(), "--limit");
        if (limit == 0)
            throw TZrUsageError("--limit: at least 1");
    }
    TZrStoreDb store(run);
    const std::vector<TAuditRecord> records = ReadAudit(store, limit);

    // The JSON path writes one object whose "audit" array keeps the database's order. A record
    // without detail gets a JSON null.
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("audit").BeginArray();
        for (const TAuditRecord& r : records) {
            json.BeginObject().Key("id").Int(r.id).Key("at").String(r.at).Key("actor").String(r.actor);
            json.Key("action").String(r.action).Key("target").String(r.target).Key("detail");
            if (r.hasDetail)
                json.String(r.detail);
            else
                json.Null();
            json.EndObject();
        }
        ZrToolPrintLine(json.EndArray().EndObject().Text());
        return kExitOk;
    }
    char line[160];
    // The header and each row use the same fixed widths (8, 24, 20, 18), so the columns line up.
    // TARGET and DETAIL have no width and go straight to the stream.
    std::snprintf(line, sizeof line, "%-8s %-24s %-20s %-18s ", "ID", "AT", "ACTOR", "ACTION");
    std::cout << line << "TARGET DETAIL\n";
    for (const TAuditRecord& r : records) {
        // Actor is quoted and action only escaped, matching the help text.
        std::snprintf(line, sizeof line, "%-8lld %-24s %-20s %-18s ", r.id, r.at.c_str(), ZrToolQuote(r.actor).c_str(),
                      ZrToolEscape(r.action).c_str());
        // A detail is added, after one space, only when the record has one.
        std::cout << line << ZrToolQuote(r.target) << (r.hasDetail ? " " + ZrToolQuote(r.detail) : "") << "\n";
    }
    return kExitOk;
}

} // namespace

// The list is built once, on the first call. `limit` takes a value and `json` is a flag; neither
// may be repeated.
const std::vector<TZrCommand>& ZrAuditCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"audit",
         "[--limit N] [--json]",
         "show who cancelled, removed or changed what in the task store",
         "Shows the newest records of the task store's audit, newest first: when (UTC), the login\n"
         "that acted, what it did (cancel, remove, computer disable or enable, system set, users add\n"
         "or rm), on what, and the detail (a task's outcome, a setting's old and new value, a\n"
         "login's kinds). Logins, targets and details are shown quoted, with control characters\n"
         "escaped. The system setting audit_retention says how long records are kept. Only an\n"
         "operator may read the audit (exit 10 otherwise).\n"
         "\n"
         "Options:\n"
         "  --limit N   at most N records (default 100)\n"
         "  --json      one JSON object on stdout: audit (id, at, actor, action, target, detail;\n"
         "              detail null when there is none)\n",
         {{"limit", true, false}, {"json", false, false}},
         RunAudit},
    };
    return commands;
}
