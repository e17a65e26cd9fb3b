// computers, computers disable, computers enable.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"

#include <ZrComputerColumns.h>
#include <ZrParProcCompInfo.h>

#include <cstdio>
#include <iostream>

namespace {

// The columns of the computer record's display text, in its order.
const std::pair<TZrParProcCompInfo::TStringIndex, const char*> kColumns[] = {
    {TZrParProcCompInfo::siCompName, "name"}, {TZrParProcCompInfo::siIP, "ip"},
    {TZrParProcCompInfo::siCompType, "type"}, {TZrParProcCompInfo::siCurTasks, "tasks"},
    {TZrParProcCompInfo::siCoreNum, "cores"}, {TZrParProcCompInfo::siMaxParTasks, "max_tasks"},
    {TZrParProcCompInfo::siZrVer, "version"},
};

// One row of the computers listing. `info` feeds ZrComputerColumn for the seven shared columns;
// the other fields hold what only this command shows.
struct TComputer {
    TZrParProcCompInfo info;
    int storedType = 0;    // comp_type in the task store
    std::string heartbeat; // empty: never
    std::string drained;   // why it takes no starts; empty: it is not drained
};

// The computers in the order of the record's setters, with whether each is
// connected (a heartbeat within lost_computer_time) and its tasks: those
// ordered onto it count until they end.
// clang-format off
const char kComputersSql[] =
    "SELECT c.id, c.name, c.comp_type, c.cores, c.max_tasks, c.zr_version, c.zr_build, c.enabled, "
    ZR_SQL_TIME("c.heartbeat") ", "
    "coalesce(c.heartbeat > now() - make_interval(secs => s.value / 1000.0), false), "
    "(SELECT count(*) FROM zrpp.task_list t WHERE t.computer = c.name AND t.state IN ('starting', 'running')), "
    "c.drain_reason "
    "FROM zrpp.computer_list c LEFT JOIN zrpp.settings s ON s.key = 'lost_computer_time' ORDER BY c.name";
// clang-format on

std::vector<TComputer> ReadComputers(TZrStoreDb& store)
{
    // Columns 0 to 11 follow the SELECT in kComputersSql: id, name, comp_type, cores, max_tasks,
    // zr_version, zr_build, enabled, heartbeat, connected, task count, drain_reason.
    QSqlQuery q = store.Exec(kComputersSql);
    std::vector<TComputer> computers;
    while (q.next()) {
        TComputer c;
        c.info.SetID(q.value(0).toUInt());
        c.info.SetCompName(q.value(1).toString().toStdString());
        // The raw comp_type is kept next to the enum cast on the next line, and both go to
        // ZrComputerColumn.
        c.storedType = q.value(2).toInt();
        c.info.SetCompType(static_cast<TCompType>(c.storedType));
        c.info.SetCoreNum(q.value(3).toInt());
        c.info.SetMaxParTasks(q.value(4).toInt());
        c.info.SetZrVer(q.value(5).toString().toStdString());
        c.info.SetZrBuild(q.value(6).toInt());
        c.info.SetActive(q.value(7).toBool());
        // A null heartbeat converts to empty text, which is shown as "never" in text and null in
        // JSON.
        c.heartbeat = q.value(8).toString().toStdString();
        // Computed in SQL: the heartbeat must be later than now minus lost_computer_time, read in
        // milliseconds. A value of 30000 means 30 s. Coalesce makes a missing heartbeat or a
        // missing setting count as not connected.
        c.info.SetConnected(q.value(9).toBool());
        c.info.SetCurTasks(q.value(10).toInt());
        // A null drain_reason becomes empty text, which the output treats as not drained.
        c.drained = q.value(11).toString().toStdString();
        computers.push_back(std::move(c));
    }
    return computers;
}

// The server that orders starts: its name while its lease lasts, else empty.
std::string Leader(TZrStoreDb& store, std::string& until)
{
    // clang-format off
    QSqlQuery q = store.Exec("SELECT holder, " ZR_SQL_TIME("expires_at") " FROM zrpp.leader "
                             "WHERE holder IS NOT NULL AND expires_at > now()");
    // clang-format on
    if (!q.next())
        return std::string();
    // `until` is set only when an unexpired leader row exists; otherwise it is left as the caller
    // passed it.
    until = q.value(1).toString().toStdString();
    return q.value(0).toString().toStdString();
}

// Reads all computers, then the leader, and prints them as JSON or as a fixed-width table.
int RunComputers(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    TZrStoreDb store(run);
    std::vector<TComputer> computers = ReadComputers(store);
    std::string until;
    const std::string leader = Leader(store, until);

    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("computers").BeginArray();
        for (TComputer& c : computers) {
            json.BeginObject();
            // Each of the seven kColumns entries becomes a string key. Columns that do not apply
            // come back as "" from ZrComputerColumn rather than being left out.
            for (const auto& [index, key] : kColumns)
                json.Key(key).String(ZrComputerColumn(c.info, c.storedType, index));
            json.Key("heartbeat");
            if (c.heartbeat.empty())
                json.Null();
            else
                json.String(c.heartbeat);
            json.Key("connected").Bool(c.info.GetConnected()).Key("enabled").Bool(c.info.GetActive());
            json.Key("drained");
            if (c.drained.empty())
                json.Null();
            else
                json.String(c.drained);
            json.EndObject();
        }
        // "leader" follows the array inside the same object. It is null when no lease is current,
        // else an object with name and lease_until.
        json.EndArray().Key("leader");
        if (leader.empty())
            json.Null();
        else
            json.BeginObject().Key("name").String(leader).Key("lease_until").String(until).EndObject();
        ZrToolPrintLine(json.EndObject().Text());
        return kExitOk;
    }

    char line[200];
    // The header widths match the row format below, so values shorter than their width line up
    // under the titles.
    std::snprintf(line, sizeof line, "%-20s %-15s %-10s %5s %5s %9s %-12s %-24s ", "NAME", "IP", "TYPE", "TASKS",
                  "CORES", "MAX_TASKS", "VERSION", "HEARTBEAT");
    std::cout << line << "STATE\n";
    for (TComputer& c : computers) {
        // Seven cells, one per kColumns entry, in the same order.
        std::string cells[7];
        for (std::size_t i = 0; i < 7; ++i) {
            const std::string text = ZrComputerColumn(c.info, c.storedType, kColumns[i].first);
            // An empty column prints "-". Name (index 0) and version (index 6) are quoted, and the
            // rest only escaped. For example, a Server's empty max_tasks shows "-".
            cells[i] = text.empty() ? "-" : i == 0 || i == 6 ? ZrToolQuote(text) : ZrToolEscape(text);
        }
        std::snprintf(line, sizeof line, "%-20s %-15s %-10s %5s %5s %9s %-12s %-24s ", cells[0].c_str(),
                      cells[1].c_str(), cells[2].c_str(), cells[3].c_str(), cells[4].c_str(), cells[5].c_str(),
                      cells[6].c_str(), c.heartbeat.empty() ? "never" : c.heartbeat.c_str());
        // STATE is "connected" or "lost", then ", disabled" when the computer is not enabled, then
        // the escaped drain reason when there is one.
        std::cout << line << (c.info.GetConnected() ? "connected" : "lost") << (c.info.GetActive() ? "" : ", disabled")
                  << (c.drained.empty() ? "" : ", drained: " + ZrToolEscape(c.drained)) << "\n";
    }
    // The leader line comes after the table, whether or not any computer was listed.
    if (leader.empty())
        std::cout << "server leader: none\n";
    else
        std::cout << "server leader: " << ZrToolQuote(leader) << " (lease until " << until << ")\n";
    return kExitOk;
}

// Shared by disable and enable. Exactly one positional names the computer.
// zrpp.set_computer_enabled is expected to return true, and a missing row or a false result is
// reported as an unknown name with the not-found exit code.
int SetEnabled(const TZrCommandRun& run, bool enabled)
{
    run.args.ExpectPositionals(1, 1, "the computer's name");
    const std::string name = run.args.Positionals()[0];
    TZrStoreDb store(run);
    QSqlQuery q =
        store.Exec("SELECT zrpp.set_computer_enabled(?::text, ?::boolean)", {QString::fromStdString(name), enabled});
    if (!q.next() || !q.value(0).toBool())
        throw TZrToolError(kExitNotFound, "no computer " + ZrToolQuote(name) + " in the task store");
    std::cout << "computer " << ZrToolQuote(name) << (enabled ? ": enabled\n" : ": disabled\n");
    return kExitOk;
}

int RunDisable(const TZrCommandRun& run)
{
    return SetEnabled(run, false);
}

int RunEnable(const TZrCommandRun& run)
{
    return SetEnabled(run, true);
}

} // namespace

// The list is built once, on the first call. Only `computers` takes an option (--json); disable
// and enable take just the name.
const std::vector<TZrCommand>& ZrComputerCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"computers",
         "[--json]",
         "list the processing computers and the server leader",
         "Lists the computers that registered in the task store with the columns of the computer\n"
         "record (name, address - never kept, so \"-\" -, type, tasks starting or running on it,\n"
         "cores, most tasks at once, version), its last heartbeat (UTC), whether it is connected\n"
         "(a heartbeat within the system setting lost_computer_time) or lost, and whether it is\n"
         "disabled, or drained (\"drained: REASON\": it takes no starts because of its own faults,\n"
         "and comes back when its probe passes, or it is a black hole, which only `computers enable`\n"
         "brings back); then the server that orders starts, while its lease lasts. The type is\n"
         "Client, Server (a daemon with the server role alone: it runs no tasks, so it has no\n"
         "most tasks, \"-\") or Monitor (only name, address and type).\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout: computers (name, ip, type, tasks, cores, max_tasks,\n"
         "           version as texts, \"\" where a column does not apply: max_tasks of a Server,\n"
         "           all but name, ip and type of a Monitor; heartbeat, connected, enabled,\n"
         "           drained: the reason or null) and leader (name and lease_until, or null)\n",
         {{"json", false, false}},
         RunComputers},
        {"computers disable",
         "NAME",
         "take a computer out of the ordering of starts",
         "No new task is ordered onto computer NAME; its running tasks finish. Only an operator may\n"
         "(exit 10 otherwise); the audit records it. Exit 6 when no computer of that name is in\n"
         "the task store.\n",
         {},
         RunDisable},
        {"computers enable",
         "NAME",
         "put a computer back into the ordering of starts",
         "Tasks may be ordered onto computer NAME again; a drain of it ends too, whatever its kind.\n"
         "Only an operator may (exit 10 otherwise);\n"
         "the audit records it. Exit 6 when no computer of that name is in the task store.\n",
         {},
         RunEnable},
    };
    return commands;
}
