// status, log.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"
#include "Values.h"

#include <ZrParProcTaskStates.h>
#include <ZrTextEscape.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace {

// Every positional is parsed as a task ID in the given order; duplicates are kept here and merged
// only in Unknown.
std::vector<unsigned int> TaskIds(const TZrArguments& args)
{
    std::vector<unsigned int> ids;
    for (const std::string& text : args.Positionals())
        ids.push_back(ZrParseTaskId(text));
    return ids;
}

// The state names as listed by ZrParProcTaskStates, joined with ", ", for the usage error below.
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
    // Builds an array literal such as "{ready,running}" for binding as ?::text[]. With no --state
    // it is "{}", whose cardinality of 0 makes the query accept every state. A value that
    // ZrParProcWaitState does not know is a usage error, raised before any database is opened.
    QString array = QStringLiteral("{");
    for (const std::string& state : args.Values("state")) {
        if (ZrParProcWaitState(state) == TZrParProcTask::Unknown)
            throw TZrUsageError("--state: " + ZrToolQuote(state) + " is not a state; the states are: " + StateList());
        // The literal starts as "{" with size 1, so a comma goes in only before the second and
        // later states.
        if (array.size() > 1)
            array += QLatin1Char(',');
        array += QString::fromStdString(state);
    }
    return array + QLatin1Char('}');
}

// One attempt of a task (one start ordered): text columns as the store gives
// them, null ones empty.
struct TAttempt {
    int attempt = 0;
    std::string computer, ordered, started, ended, outcome, reason;
    // Kept optional so that a null column stays distinct from exit status 0 or signal 0.
    std::optional<int> exitStatus;
    std::optional<int> exitSignal;
};

// One task as the status shows it: text columns as the store gives them,
// null ones empty.
struct TTaskStatus {
    unsigned int id = 0;
    std::string name, state, computer, group, created, ready, started, ended, reason, stopRequest;
    std::string owner;                         // the login that posted it
    std::string ownerName;                     // the user name its description carries
    std::vector<std::string> earlierComputers; // the computers of its earlier attempts
    // A fraction, printed times 100 as a percentage; a finished task is always 1.0 whatever the
    // store holds.
    double progress = 0.0;
    int attempt = 0;
    int priority = 0;
    // Needed beside exitStatus because 0 is a real exit status and must not be confused with none.
    bool hasExitStatus = false;
    int exitStatus = 0;
    bool held = false;
    int retries = 0;                // failed runs that are run again
    int retriesUsed = 0;            // of them
    int lostAttempts = 0;           // lost computers and late starts, against attempt_limit
    std::string retryAt;            // when a failed run is retried
    std::vector<TAttempt> attempts; // read for the tasks asked for by ID
};

std::string Bytes(const QVariant& value)
{
    // A null column gives an empty string, which is how null text fields become empty in the
    // structs above.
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
    // The group is parsed as a number and bound again as its decimal text, so "007" filters on
    // group 7. Without --group it binds a null string, which the query reads as any group.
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
    ZR_SQL_TIME("ended_at") ", exit_status, reason, stop_request, to_json(earlier_computers)::text, owner, owner_name, "
    "held, retries, retries_used, lost_attempts, " ZR_SQL_TIME("retry_at") " "
    "FROM zrpp.task_list "
    "WHERE (? OR id = ANY (?::bigint[])) AND (?::numeric IS NULL OR group_id = ?::numeric) "
    "AND (cardinality(?::text[]) = 0 OR state = ANY (?::text[])) ORDER BY id";

// The attempts of the tasks of an ID array, in order.
const char kAttemptsSql[] =
    "SELECT task_id, attempt, computer, " ZR_SQL_TIME("ordered_at") ", " ZR_SQL_TIME("started_at") ", "
    ZR_SQL_TIME("ended_at") ", outcome, exit_status, exit_signal, reason "
    "FROM zrpp.attempt_list WHERE task_id = ANY (?::bigint[]) ORDER BY task_id, attempt";
// clang-format on

std::optional<int> IntOrNull(const QVariant& value)
{
    // Null stays null instead of turning into 0.
    return value.isNull() ? std::nullopt : std::optional<int>(value.toInt());
}

std::vector<TTaskStatus> ReadStatus(TZrStoreDb& store, bool all, const TStatusFilter& filter)
{
    // The six values bind in the order of the six placeholders: the all flag, the IDs, the group
    // twice and the states twice. With `all` true, the ID condition holds whatever the array
    // holds.
    QSqlQuery q = store.Exec(kStatusSql, {all, filter.ids, filter.group, filter.group, filter.states, filter.states});
    std::vector<TTaskStatus> tasks;
    while (q.next()) {
        TTaskStatus t;
        t.id = q.value(0).toUInt();
        t.name = Bytes(q.value(1));
        t.state = Bytes(q.value(2));
        // A finished task shows full progress even if the stored value lags behind.
        t.progress = t.state == "finished" ? 1.0 : q.value(3).toDouble();
        t.computer = Bytes(q.value(4));
        t.attempt = q.value(5).toInt();
        t.priority = q.value(6).toInt();
        t.group = Bytes(q.value(7));
        t.created = Bytes(q.value(8));
        t.ready = Bytes(q.value(9));
        t.started = Bytes(q.value(10));
        t.ended = Bytes(q.value(11));
        // A null exit status leaves hasExitStatus false and exitStatus at 0.
        t.hasExitStatus = !q.value(12).isNull();
        t.exitStatus = q.value(12).toInt();
        t.reason = Bytes(q.value(13));
        t.stopRequest = Bytes(q.value(14));
        // The list arrives as JSON text from to_json. Text that is not a JSON array yields an
        // empty array in Qt, so no earlier computers are listed.
        for (const QJsonValue& computer : QJsonDocument::fromJson(q.value(15).toString().toUtf8()).array())
            t.earlierComputers.push_back(computer.toString().toStdString());
        t.owner = Bytes(q.value(16));
        t.ownerName = Bytes(q.value(17));
        t.held = q.value(18).toBool();
        t.retries = q.value(19).toInt();
        t.retriesUsed = q.value(20).toInt();
        t.lostAttempts = q.value(21).toInt();
        t.retryAt = Bytes(q.value(22));
        tasks.push_back(std::move(t));
    }
    return tasks;
}

// Fills in the attempts of `tasks`, in one query.
void ReadAttempts(TZrStoreDb& store, std::vector<TTaskStatus>& tasks)
{
    // Pointers into `tasks` stay valid here because the vector is not resized while they are in
    // use.
    std::map<unsigned int, TTaskStatus*> byId;
    std::vector<unsigned int> ids;
    for (TTaskStatus& t : tasks) {
        byId[t.id] = &t;
        ids.push_back(t.id);
    }
    // One query covers all tasks; its ORDER BY task_id, attempt makes each task's list come out in
    // attempt order.
    QSqlQuery q = store.Exec(kAttemptsSql, {ZrIdArrayLiteral(ids)});
    while (q.next()) {
        const auto task = byId.find(q.value(0).toUInt());
        // A row for an ID that is not among these tasks is skipped.
        if (task == byId.end())
            continue;
        TAttempt a;
        a.attempt = q.value(1).toInt();
        a.computer = Bytes(q.value(2));
        a.ordered = Bytes(q.value(3));
        a.started = Bytes(q.value(4));
        a.ended = Bytes(q.value(5));
        a.outcome = Bytes(q.value(6));
        a.exitStatus = IntOrNull(q.value(7));
        a.exitSignal = IntOrNull(q.value(8));
        a.reason = Bytes(q.value(9));
        task->second->attempts.push_back(std::move(a));
    }
}

// The IDs asked for that the store does not hold.
std::vector<unsigned int> Unknown(const std::vector<unsigned int>& ids, const std::vector<TTaskStatus>& tasks,
                                  bool filtered)
{
    std::set<unsigned int> found;
    for (const TTaskStatus& t : tasks)
        found.insert(t.id);
    std::vector<unsigned int> unknown;
    // With --group or --state, an ID the filter hides is not reported as missing.
    if (filtered)
        return unknown; // a filter hides tasks on purpose
    // The set drops duplicates and sorts. For IDs {5, 3, 5} with only task 3 found, the result is
    // {5}.
    for (unsigned int id : std::set<unsigned int>(ids.begin(), ids.end()))
        if (!found.count(id))
            unknown.push_back(id);
    return unknown;
}

void StringOrNull(TZrJsonWriter& json, const char* key, const std::string& value)
{
    json.Key(key);
    // An empty string and a null column both come out as JSON null.
    if (value.empty())
        json.Null();
    else
        json.String(value);
}

void IntOrNull(TZrJsonWriter& json, const char* key, const std::optional<int>& value)
{
    json.Key(key);
    if (value)
        json.Int(*value);
    else
        json.Null();
}

void PrintAttemptsJson(TZrJsonWriter& json, const std::vector<TAttempt>& attempts)
{
    json.Key("attempts").BeginArray();
    for (const TAttempt& a : attempts) {
        json.BeginObject().Key("attempt").Int(a.attempt);
        StringOrNull(json, "computer", a.computer);
        StringOrNull(json, "ordered_at", a.ordered);
        StringOrNull(json, "started_at", a.started);
        StringOrNull(json, "ended_at", a.ended);
        // Unlike the other text fields, outcome is always written as a string, empty if the store
        // gives none.
        json.Key("outcome").String(a.outcome);
        IntOrNull(json, "exit_status", a.exitStatus);
        IntOrNull(json, "exit_signal", a.exitSignal);
        StringOrNull(json, "reason", a.reason);
        json.EndObject();
    }
    json.EndArray();
}

void PrintStatusJson(const std::vector<TTaskStatus>& tasks, const std::vector<unsigned int>& unknown, bool withAttempts)
{
    TZrJsonWriter json;
    json.BeginObject().Key("tasks").BeginArray();
    for (const TTaskStatus& t : tasks) {
        json.BeginObject().Key("id").UInt(t.id).Key("name").String(t.name).Key("state").String(t.state);
        // wait_state is the numeric state from ZrParProcWaitState, written beside the textual one.
        json.Key("wait_state").Int(ZrParProcWaitState(t.state)).Key("progress").Double(t.progress);
        StringOrNull(json, "computer", t.computer);
        json.Key("attempt").Int(t.attempt).Key("priority").Int(t.priority);
        json.Key("owner").String(t.owner).Key("owner_name").String(t.ownerName);
        // The group arrives as text and is written as a number; strtoull turns empty text into 0.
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
        json.Key("held").Bool(t.held).Key("retries").Int(t.retries).Key("retries_used").Int(t.retriesUsed);
        json.Key("lost_attempts").Int(t.lostAttempts);
        StringOrNull(json, "retry_at", t.retryAt);
        if (withAttempts)
            PrintAttemptsJson(json, t.attempts);
        json.EndObject();
    }
    // The IDs not found come after the tasks, in ascending order as Unknown builds them.
    json.EndArray().Key("unknown").BeginArray();
    for (unsigned int id : unknown)
        json.UInt(id);
    ZrToolPrintLine(json.EndArray().EndObject().Text());
}

// A task's budgets and a pending retry, when there is anything to say:
// "retries used 1 of 3, retry due at ...".
std::string RetryLine(const TTaskStatus& t)
{
    std::string line;
    // Joins the parts with ", " and adds no separator before the first.
    const auto add = [&line](const std::string& part) { line += (line.empty() ? "" : ", ") + part; };
    // Example: retries 3, used 1, 2 lost attempts, and a due time on a ready task gives "retries
    // used 1 of 3, lost attempts 2, retry due at T". A task that has no budget and no retry gives
    // an empty line, which the caller skips.
    if (t.retries > 0 || t.retriesUsed > 0)
        add("retries used " + std::to_string(t.retriesUsed) + " of " + std::to_string(t.retries));
    if (t.lostAttempts > 0)
        add("lost attempts " + std::to_string(t.lostAttempts));
    // The due time is shown only while the task is ready.
    if (!t.retryAt.empty() && t.state == "ready")
        add("retry due at " + t.retryAt);
    return line;
}

void PrintAttemptsText(const std::vector<TAttempt>& attempts)
{
    if (attempts.empty()) {
        std::cout << "           no attempt yet\n";
        return;
    }
    // The columns are fixed widths; snprintf truncates anything past the buffer rather than
    // overflowing it.
    char line[200];
    std::snprintf(line, sizeof line, "           %7s  %-20s %-24s  %-24s  %-15s %s\n", "ATTEMPT", "COMPUTER", "STARTED",
                  "ENDED", "OUTCOME", "EXIT");
    std::cout << line;
    for (const TAttempt& a : attempts) {
        const std::string computer = a.computer.empty() ? "-" : ZrToolQuote(a.computer);
        // A signal takes precedence over a status. An engaged status of 0 still prints "status 0",
        // because the test is on presence and not on value.
        const std::string exit = a.exitSignal   ? "signal " + std::to_string(*a.exitSignal)
                                 : a.exitStatus ? "status " + std::to_string(*a.exitStatus)
                                                : "-";
        std::snprintf(line, sizeof line, "           %7d  %-20s %-24s  %-24s  %-15s ", a.attempt, computer.c_str(),
                      a.started.empty() ? "-" : a.started.c_str(), a.ended.empty() ? "-" : a.ended.c_str(),
                      ZrToolEscape(a.outcome).c_str());
        // The exit text is appended after the formatted part, outside the fixed-width buffer.
        std::cout << line << exit << "\n";
        if (!a.reason.empty())
            std::cout << "                    reason " << ZrToolQuote(a.reason) << "\n";
    }
}

void PrintStatusText(const std::vector<TTaskStatus>& tasks, bool withAttempts)
{
    // The name is printed after the buffer, so long names are never cut.
    char line[160];
    std::snprintf(line, sizeof line, "%-10s %-13s %8s %7s  %-20s %-20s ", "ID", "STATE", "PROGRESS", "ATTEMPT",
                  "COMPUTER", "GROUP");
    std::cout << line << "NAME\n";
    for (const TTaskStatus& t : tasks) {
        const std::string computer = t.computer.empty() ? "-" : ZrToolQuote(t.computer);
        const std::string state = t.held ? t.state + ", held" : t.state;
        // progress * 100 with one decimal: a progress of 0.375 prints as " 37.5%".
        std::snprintf(line, sizeof line, "%-10u %-13s %7.1f%% %7d  %-20s %-20s ", t.id, state.c_str(),
                      t.progress * 100.0, t.attempt, computer.c_str(), t.group.c_str());
        std::cout << line << ZrToolQuote(t.name) << "\n";
        std::cout << "           posted by " << ZrToolQuote(t.owner);
        // The user name from the description is shown only when it differs from the login that
        // posted the task.
        if (t.ownerName != t.owner)
            std::cout << " (user " << ZrToolQuote(t.ownerName) << ")";
        std::cout << ", created " << t.created;
        // Start and end times are added only when the store has them.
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
        if (const std::string retry = RetryLine(t); !retry.empty())
            std::cout << "           " << retry << "\n";
        if (withAttempts)
            PrintAttemptsText(t.attempts);
    }
}

int RunStatus(const TZrCommandRun& run)
{
    // The IDs and filters are parsed before the store is opened, so a usage error never connects
    // to the database.
    const std::vector<unsigned int> ids = TaskIds(run.args);
    const TStatusFilter filter = StatusFilter(ids, run.args);
    TZrStoreDb store(run);
    // No IDs means every task: `all` is true and the empty ID array is ignored.
    std::vector<TTaskStatus> tasks = ReadStatus(store, ids.empty(), filter);
    const std::vector<unsigned int> unknown = Unknown(ids, tasks, run.args.Has("group") || run.args.Has("state"));
    // The history of the tasks asked for by ID; a list of all stays short.
    const bool withAttempts = !ids.empty();
    // The attempts query is skipped when no requested task exists.
    if (withAttempts && !tasks.empty())
        ReadAttempts(store, tasks);
    if (run.args.Has("json"))
        PrintStatusJson(tasks, unknown, withAttempts);
    else
        PrintStatusText(tasks, withAttempts);
    // The exit code comes from ZrReportMissingTasks, which receives the IDs not found; per the
    // help text this is exit 6 when an ID is missing.
    return ZrReportMissingTasks(unknown, "status");
}

// `text` line by line, as the worker wrote it: its line feeds stay line
// ends; every other control character is escaped, so that the output cannot
// drive the terminal. Quotes and backslashes are the worker's own and stay.
void PrintEscapedLines(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a line feed is still printed, with a line end added.
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::cout << "  " << ZrEscapeControls(std::string_view(text).substr(start, end - start)) << "\n";
        // Skipping past the line feed means a final "\n" adds no empty line: "a\nb\n" prints two
        // lines, "a\n\nb" prints three and empty text prints none.
        start = end + 1;
    }
}

// What log shows of a task or of one attempt: null texts empty.
struct TOutput {
    // Holds the task's state when the task's own output is read, and the attempt's outcome when an
    // attempt's is read.
    std::string state; // the task's state, or the attempt's outcome
    std::string reason;
    std::string output;
    std::optional<int> exitStatus;
    std::optional<int> exitSignal;
};

// The output of attempt `attempt` of task `id` while the task is kept; a
// task that is not in the store is reported as the task's own output is.
std::optional<TOutput> ReadAttemptOutput(TZrStoreDb& store, unsigned int id, int attempt)
{
    // No row means the store has neither the task nor this attempt of it; the caller tells the two
    // apart with TaskExists.
    QSqlQuery q = store.Exec("SELECT outcome, reason, output_tail, exit_status, exit_signal "
                             "FROM zrpp.attempt_output(?::bigint, ?::integer)",
                             {QVariant(id), QVariant(attempt)});
    if (!q.next())
        return std::nullopt;
    return TOutput{Bytes(q.value(0)), Bytes(q.value(1)), Bytes(q.value(2)), IntOrNull(q.value(3)),
                   IntOrNull(q.value(4))};
}

std::optional<TOutput> ReadTaskOutput(TZrStoreDb& store, unsigned int id)
{
    QSqlQuery q =
        store.Exec("SELECT state, reason, output_tail, exit_status FROM zrpp.task_output(?::bigint)", {QVariant(id)});
    if (!q.next())
        return std::nullopt;
    // The task-level query has no signal column, so exitSignal stays empty.
    return TOutput{Bytes(q.value(0)), Bytes(q.value(1)), Bytes(q.value(2)), IntOrNull(q.value(3)), std::nullopt};
}

bool TaskExists(TZrStoreDb& store, unsigned int id)
{
    return store.Exec("SELECT 1 FROM zrpp.task_list WHERE id = ?::bigint", {QVariant(id)}).next();
}

int RunLog(const TZrCommandRun& run)
{
    // Exactly one positional: the task ID.
    run.args.ExpectPositionals(1, 1, "the task ID");
    const unsigned int id = ZrParseTaskId(run.args.Positionals()[0]);
    // 0: the task's own output.
    const int attempt =
        run.args.Has("attempt")
            ? static_cast<int>(ZrParseUInt(run.args.Value("attempt"), std::numeric_limits<int>::max(), "--attempt"))
            : 0;
    // An explicit "--attempt 0" is refused, because 0 already means the task's own output.
    if (run.args.Has("attempt") && attempt == 0)
        throw TZrUsageError("--attempt: attempts are counted from 1");
    TZrStoreDb store(run);
    const std::optional<TOutput> shown = attempt ? ReadAttemptOutput(store, id, attempt) : ReadTaskOutput(store, id);
    if (!shown) {
        // The task exists but has no such attempt: exit 6 with a pointer to status. Otherwise the
        // task itself is missing and is reported like a missing task in status.
        if (attempt && TaskExists(store, id))
            throw TZrToolError(kExitNotFound, "log: task " + std::to_string(id) + " has no attempt " +
                                                  std::to_string(attempt) + " (see zrparproc status " +
                                                  std::to_string(id) + ")");
        return ZrReportMissingTasks({id}, "log");
    }
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("id").UInt(id);
        // With an attempt, the state field is named "outcome" and the attempt number is included;
        // without one, the field is named "state".
        if (attempt)
            json.Key("attempt").Int(attempt).Key("outcome").String(shown->state);
        else
            json.Key("state").String(shown->state);
        StringOrNull(json, "reason", shown->reason);
        IntOrNull(json, "exit_status", shown->exitStatus);
        // exit_signal appears only for an attempt, because the task-level query does not read it.
        if (attempt)
            IntOrNull(json, "exit_signal", shown->exitSignal);
        json.Key("output").String(shown->output);
        ZrToolPrintLine(json.EndObject().Text());
        return kExitOk;
    }
    std::cout << "task " << id;
    if (attempt)
        std::cout << ", attempt " << attempt;
    std::cout << ": " << ZrToolEscape(shown->state) << "\n";
    if (!shown->reason.empty())
        std::cout << "reason: " << ZrToolQuote(shown->reason) << "\n";
    // Empty output and null output are both reported as "no output".
    if (shown->output.empty()) {
        std::cout << "no output\n";
    } else {
        std::cout << "output (its last part):\n";
        PrintEscapedLines(shown->output);
    }
    return kExitOk;
}

} // namespace

const std::vector<TZrCommand>& ZrFollowCommands()
{
    // Built on the first call only, so every call returns the same vector and pointers into it
    // stay valid for the life of the process.
    static const std::vector<TZrCommand> commands = {
        {"status",
         "[ID...] [--group G] [--state STATE]... [--json]",
         "show the state of tasks in the task store",
         "Shows each task's state (with \"held\" when it is held), progress, attempt, computer,\n"
         "group, name, owner (the login that posted it, and the user name its description carries\n"
         "when that differs), times (created, started, ended, in UTC), exit status, a pending stop\n"
         "request, the reason of a failure, the computers of its earlier attempts, and its retries\n"
         "(used of those it may have), lost attempts (a lost computer or a late start, counted\n"
         "against the system setting attempt_limit) and when a pending retry is due.\n"
         "The attempt number counts every start ordered and never goes back.\n"
         "Tasks asked for by ID are shown with their attempts: each start's computer, start and\n"
         "end, outcome (running, finished, failed, cancelled, time limit, handed back, fault\n"
         "hand-back, lost, start time-out, lease, deleted), exit status or signal, and reason.\n"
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
         "                  ready_at, started_at, ended_at, exit_status, reason, stop_request,\n"
         "                  retry_at; null when not set; earlier_computers, a list; held,\n"
         "                  retries, retries_used, lost_attempts; with IDs, attempts: attempt,\n"
         "                  computer, ordered_at, started_at, ended_at, outcome, exit_status,\n"
         "                  exit_signal, reason) and unknown (the IDs not in the store)\n",
         {{"group", true, false}, {"state", true, true}, {"json", false, false}},
         RunStatus},
        {"log",
         "ID [--attempt A] [--json]",
         "show the last part of a task's output and its reason",
         "Shows the task's state, the reason it failed, and the last part of its worker's output\n"
         "as the computer that ran it stored it: line by line as the worker wrote them, indented\n"
         "by two blanks, with other control characters escaped (a tab as \\t, ESC as \\x1B).\n"
         "With --attempt, the same of one attempt (see status ID): its outcome, reason and output,\n"
         "kept as long as the task is.\n"
         "A submitter reads the output of its own tasks only; an operator of any.\n"
         "\n"
         "Exit 6 when the task (or its attempt A) is not in the store; exit 10 when it is another\n"
         "login's.\n"
         "\n"
         "Options:\n"
         "  --attempt A   the output of attempt A (1 is the first start) instead of the last\n"
         "  --json        one JSON object on stdout: id, state, reason, exit_status and output;\n"
         "                with --attempt, id, attempt, outcome, reason, exit_status, exit_signal\n"
         "                and output\n",
         {{"attempt", true, false}, {"json", false, false}},
         RunLog},
    };
    return commands;
}
