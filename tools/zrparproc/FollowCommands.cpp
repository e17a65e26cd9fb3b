// status, log.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"
#include "Values.h"

#include <ZrParProcTaskStates.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <set>

namespace {

std::vector<unsigned int> TaskIds(const TZrArguments& args)
{
    std::vector<unsigned int> ids;
    for (const std::string& text : args.Positionals())
        ids.push_back(ZrParseTaskId(text));
    return ids;
}

std::string StateList()
{
    std::string list;
    for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates)
        list += std::string(list.empty() ? "" : ", ") + s.Name;
    return list;
}

// The values of --state, each one of the store's states.
QString StatesFilter(const TZrArguments& args)
{
    QString array = QStringLiteral("{");
    for (const std::string& state : args.Values("state")) {
        if (ZrParProcWaitState(state) == TZrParProcTask::Unknown)
            throw TZrUsageError("--state: " + ZrToolQuote(state) + " is not a state; the states are: " + StateList());
        if (array.size() > 1)
            array += QLatin1Char(',');
        array += QString::fromStdString(state);
    }
    return array + QLatin1Char('}');
}

// One task as the status shows it: text columns as the store gives them,
// null ones empty.
struct TTaskStatus {
    unsigned int id = 0;
    std::string name, state, computer, group, created, ready, started, ended, reason, stopRequest;
    std::string owner;                         // the login that posted it
    std::string ownerName;                     // the user name its description carries
    std::vector<std::string> earlierComputers; // the computers of its earlier attempts
    double progress = 0.0;
    int attempt = 0;
    int priority = 0;
    bool hasExitStatus = false;
    int exitStatus = 0;
};

std::string Bytes(const QVariant& value)
{
    return value.toString().toStdString();
}

// The filters of status, as bound values: the IDs, the group (null: any)
// and the states.
struct TStatusFilter {
    QString ids;
    QVariant group;
    QString states;
};

TStatusFilter StatusFilter(const std::vector<unsigned int>& ids, const TZrArguments& args)
{
    TStatusFilter filter;
    filter.ids = ZrIdArrayLiteral(ids);
    filter.group = args.Has("group") ? QVariant(QString::number(ZrParseUInt(
                                           args.Value("group"), std::numeric_limits<std::uint64_t>::max(), "--group")))
                                     : QVariant(QVariant::String);
    filter.states = StatesFilter(args);
    return filter;
}

// The tasks of status, in the order of TTaskStatus's fields, filtered: all
// or the IDs, a group (null: any) and the states (empty: any).
// clang-format off
const char kStatusSql[] =
    "SELECT id, name, state, progress, computer, attempt, priority, group_id::text, "
    ZR_SQL_TIME("created_at") ", " ZR_SQL_TIME("ready_at") ", " ZR_SQL_TIME("started_at") ", "
    ZR_SQL_TIME("ended_at") ", exit_status, reason, stop_request, to_json(earlier_computers)::text, owner, owner_name "
    "FROM zrpp.task_list "
    "WHERE (? OR id = ANY (?::bigint[])) AND (?::numeric IS NULL OR group_id = ?::numeric) "
    "AND (cardinality(?::text[]) = 0 OR state = ANY (?::text[])) ORDER BY id";
// clang-format on

std::vector<TTaskStatus> ReadStatus(TZrStoreDb& store, bool all, const TStatusFilter& filter)
{
    QSqlQuery q = store.Exec(kStatusSql, {all, filter.ids, filter.group, filter.group, filter.states, filter.states});
    std::vector<TTaskStatus> tasks;
    while (q.next()) {
        TTaskStatus t;
        t.id = q.value(0).toUInt();
        t.name = Bytes(q.value(1));
        t.state = Bytes(q.value(2));
        t.progress = t.state == "finished" ? 1.0 : q.value(3).toDouble();
        t.computer = Bytes(q.value(4));
        t.attempt = q.value(5).toInt();
        t.priority = q.value(6).toInt();
        t.group = Bytes(q.value(7));
        t.created = Bytes(q.value(8));
        t.ready = Bytes(q.value(9));
        t.started = Bytes(q.value(10));
        t.ended = Bytes(q.value(11));
        t.hasExitStatus = !q.value(12).isNull();
        t.exitStatus = q.value(12).toInt();
        t.reason = Bytes(q.value(13));
        t.stopRequest = Bytes(q.value(14));
        for (const QJsonValue& computer : QJsonDocument::fromJson(q.value(15).toString().toUtf8()).array())
            t.earlierComputers.push_back(computer.toString().toStdString());
        t.owner = Bytes(q.value(16));
        t.ownerName = Bytes(q.value(17));
        tasks.push_back(std::move(t));
    }
    return tasks;
}

// The IDs asked for that the store does not hold.
std::vector<unsigned int> Unknown(const std::vector<unsigned int>& ids, const std::vector<TTaskStatus>& tasks,
                                  bool filtered)
{
    std::set<unsigned int> found;
    for (const TTaskStatus& t : tasks)
        found.insert(t.id);
    std::vector<unsigned int> unknown;
    if (filtered)
        return unknown; // a filter hides tasks on purpose
    for (unsigned int id : std::set<unsigned int>(ids.begin(), ids.end()))
        if (!found.count(id))
            unknown.push_back(id);
    return unknown;
}

void StringOrNull(TZrJsonWriter& json, const char* key, const std::string& value)
{
    json.Key(key);
    if (value.empty())
        json.Null();
    else
        json.String(value);
}

void PrintStatusJson(const std::vector<TTaskStatus>& tasks, const std::vector<unsigned int>& unknown)
{
    TZrJsonWriter json;
    json.BeginObject().Key("tasks").BeginArray();
    for (const TTaskStatus& t : tasks) {
        json.BeginObject().Key("id").UInt(t.id).Key("name").String(t.name).Key("state").String(t.state);
        json.Key("wait_state").Int(ZrParProcWaitState(t.state)).Key("progress").Double(t.progress);
        StringOrNull(json, "computer", t.computer);
        json.Key("attempt").Int(t.attempt).Key("priority").Int(t.priority);
        json.Key("owner").String(t.owner).Key("owner_name").String(t.ownerName);
        json.Key("group").UInt(std::strtoull(t.group.c_str(), nullptr, 10));
        StringOrNull(json, "created_at", t.created);
        StringOrNull(json, "ready_at", t.ready);
        StringOrNull(json, "started_at", t.started);
        StringOrNull(json, "ended_at", t.ended);
        json.Key("exit_status");
        if (t.hasExitStatus)
            json.Int(t.exitStatus);
        else
            json.Null();
        StringOrNull(json, "reason", t.reason);
        StringOrNull(json, "stop_request", t.stopRequest);
        json.Key("earlier_computers").BeginArray();
        for (const std::string& computer : t.earlierComputers)
            json.String(computer);
        json.EndArray();
        json.EndObject();
    }
    json.EndArray().Key("unknown").BeginArray();
    for (unsigned int id : unknown)
        json.UInt(id);
    ZrToolPrintLine(json.EndArray().EndObject().Text());
}

void PrintStatusText(const std::vector<TTaskStatus>& tasks)
{
    char line[160];
    std::snprintf(line, sizeof line, "%-10s %-9s %8s %7s  %-20s %-20s ", "ID", "STATE", "PROGRESS", "ATTEMPT",
                  "COMPUTER", "GROUP");
    std::cout << line << "NAME\n";
    for (const TTaskStatus& t : tasks) {
        const std::string computer = t.computer.empty() ? "-" : ZrToolQuote(t.computer);
        std::snprintf(line, sizeof line, "%-10u %-9s %7.1f%% %7d  %-20s %-20s ", t.id, t.state.c_str(),
                      t.progress * 100.0, t.attempt, computer.c_str(), t.group.c_str());
        std::cout << line << ZrToolQuote(t.name) << "\n";
        std::cout << "           posted by " << ZrToolQuote(t.owner);
        if (t.ownerName != t.owner)
            std::cout << " (user " << ZrToolQuote(t.ownerName) << ")";
        std::cout << ", created " << t.created;
        for (const auto& [what, when] : {std::pair<const char*, const std::string&>{"started", t.started},
                                         std::pair<const char*, const std::string&>{"ended", t.ended}})
            if (!when.empty())
                std::cout << ", " << what << " " << when;
        if (t.hasExitStatus)
            std::cout << ", exit status " << t.exitStatus;
        if (!t.stopRequest.empty())
            std::cout << ", stop requested (" << t.stopRequest << ")";
        std::cout << "\n";
        if (!t.reason.empty())
            std::cout << "           reason " << ZrToolQuote(t.reason) << "\n";
        if (!t.earlierComputers.empty()) {
            std::cout << "           earlier attempts on";
            for (const std::string& earlier : t.earlierComputers)
                std::cout << " " << ZrToolQuote(earlier);
            std::cout << "\n";
        }
    }
}

int RunStatus(const TZrCommandRun& run)
{
    const std::vector<unsigned int> ids = TaskIds(run.args);
    const TStatusFilter filter = StatusFilter(ids, run.args);
    TZrStoreDb store(run);
    const std::vector<TTaskStatus> tasks = ReadStatus(store, ids.empty(), filter);
    const std::vector<unsigned int> unknown = Unknown(ids, tasks, run.args.Has("group") || run.args.Has("state"));
    if (run.args.Has("json"))
        PrintStatusJson(tasks, unknown);
    else
        PrintStatusText(tasks);
    return ZrReportMissingTasks(unknown, "status");
}

// `text` line by line, each line's control characters escaped.
void PrintEscapedLines(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string quoted = ZrToolQuote(std::string_view(text).substr(start, end - start));
        std::cout << "  " << quoted.substr(1, quoted.size() - 2) << "\n";
        start = end + 1;
    }
}

int RunLog(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(1, 1, "the task ID");
    const unsigned int id = ZrParseTaskId(run.args.Positionals()[0]);
    TZrStoreDb store(run);
    QSqlQuery q =
        store.Exec("SELECT state, reason, output_tail, exit_status FROM zrpp.task_output(?::bigint)", {QVariant(id)});
    if (!q.next())
        return ZrReportMissingTasks({id}, "log");
    const std::string state = Bytes(q.value(0));
    const std::string reason = Bytes(q.value(1));
    const std::string output = Bytes(q.value(2));
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("id").UInt(id).Key("state").String(state);
        StringOrNull(json, "reason", reason);
        json.Key("exit_status");
        if (q.value(3).isNull())
            json.Null();
        else
            json.Int(q.value(3).toInt());
        json.Key("output").String(output);
        ZrToolPrintLine(json.EndObject().Text());
        return kExitOk;
    }
    std::cout << "task " << id << ": " << state << "\n";
    if (!reason.empty())
        std::cout << "reason: " << ZrToolQuote(reason) << "\n";
    if (output.empty()) {
        std::cout << "no output\n";
    } else {
        std::cout << "output (its last part):\n";
        PrintEscapedLines(output);
    }
    return kExitOk;
}

} // namespace

const std::vector<TZrCommand>& ZrFollowCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"status",
         "[ID...] [--group G] [--state STATE]... [--json]",
         "show the state of tasks in the task store",
         "Shows each task's state, progress, attempt, computer, group, name, owner (the login that\n"
         "posted it, and the user name its description carries when that differs), times\n"
         "(created, started, ended, in UTC), exit status, a pending stop request, the reason of a\n"
         "failure and the computers of its earlier attempts.\n"
         "Without IDs every task of the store is shown, by ID. Names and reasons are shown quoted,\n"
         "with control characters escaped.\n"
         "\n"
         "Exit 6 when an ID asked for is not in the store (the others are shown).\n"
         "\n"
         "Options:\n"
         "  --group G       only the tasks of group G\n"
         "  --state STATE   only the tasks in STATE (waiting, ready, starting, running, finished,\n"
         "                  failed, cancelled); repeatable\n"
         "  --json          one JSON object on stdout: tasks (id, name, state, wait_state, progress,\n"
         "                  computer, attempt, priority, owner, owner_name, group, created_at,\n"
         "                  ready_at, started_at, ended_at, exit_status, reason, stop_request;\n"
         "                  null when not set; earlier_computers, a list) and unknown (the IDs\n"
         "                  not in the store)\n",
         {{"group", true, false}, {"state", true, true}, {"json", false, false}},
         RunStatus},
        {"log",
         "ID [--json]",
         "show the last part of a task's output and its reason",
         "Shows the task's state, the reason it failed, and the last part of its worker's output\n"
         "as the computer that ran it stored it, line by line with control characters escaped.\n"
         "A submitter reads the output of its own tasks only; an operator of any.\n"
         "\n"
         "Exit 6 when the task is not in the store; exit 10 when it is another login's.\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout: id, state, reason, exit_status and output\n",
         {{"json", false, false}},
         RunLog},
    };
    return commands;
}
