// hold, release, requeue, priority: what waits in the queue, and in which order.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"
#include "Values.h"

#include <iostream>
#include <map>

namespace {

// One command on several tasks: the store's function, called once for all
// of them (it changes all or, refusing one, none), and how its outcomes read.
struct TQueueAction {
    // Used as the lead of the stderr messages and passed to ZrReportMissingTasks, so it reads
    // "zrparproc: hold: ...".
    const char* command; // "hold", for the messages
    const char* sql;     // returns (task_id, outcome[, dependents])
    // Report compares each row's outcome with this text exactly; any other outcome counts as the
    // task being left as it was.
    const char* changed; // the outcome of a task it changed
    // Said of a task it left, after its state or outcome.
    std::string (*unchanged)(const std::string& outcome);
    // Only when true does Apply read the third column; otherwise TQueueOutcomes::dependents stays
    // 0 and Report prints no dependents line.
    bool movesDependents; // the third column counts the dependents that moved
};

// What the store answered: each task's outcome, and how many dependents
// moved with them.
struct TQueueOutcomes {
    // Keyed by task ID; an ID that was asked for but has no row here is reported as missing from
    // the store.
    std::map<unsigned int, std::string> outcome;
    long long dependents = 0;
};

// Runs the action's statement once for all `ids` and gathers the rows, so the store decides on the
// whole set in one call.
TQueueOutcomes Apply(TZrStoreDb& store, const TQueueAction& action, const std::vector<unsigned int>& ids,
                     const QVariantList& more = {})
{
    // The ID array fills the first "?" of the statement; `more` fills any later ones, such as
    // requeue's boolean.
    QVariantList values = {ZrIdArrayLiteral(ids)};
    values.append(more);
    QSqlQuery q = store.Exec(action.sql, values);
    TQueueOutcomes done;
    while (q.next()) {
        // A second row for the same ID would replace the first one's outcome.
        done.outcome[q.value(0).toUInt()] = q.value(1).toString().toStdString();
        // Every row is read, and the count that is kept is the one from the last row.
        if (action.movesDependents)
            done.dependents = q.value(2).toLongLong();
    }
    return done;
}

// Prints a line per task and returns the exit code: 6 when a task is not
// in the store, else 9 when some task was left as it was.
int Report(const TQueueAction& action, const std::vector<unsigned int>& ids, const TQueueOutcomes& done)
{
    // IDs without a row are collected and reported together, after every found task has had its
    // line.
    std::vector<unsigned int> missing;
    bool someLeft = false;
    for (unsigned int id : ids) {
        const auto found = done.outcome.find(id);
        if (found == done.outcome.end()) {
            missing.push_back(id);
        } else if (found->second == action.changed) {
            std::cout << "task " << id << ": " << action.changed << "\n";
        } else {
            // Any outcome other than `changed` marks the run as not fully done, yet the other
            // tasks' changes stand.
            someLeft = true;
            std::cout << "task " << id << ": " << ZrToolEscape(found->second) << "; " << action.unchanged(found->second)
                      << "\n";
        }
    }
    // The count is read from the store, so "1 dependent task" and "3 dependent tasks" take the
    // singular and plural as needed.
    if (done.dependents > 0)
        std::cout << done.dependents << (done.dependents == 1 ? " dependent task" : " dependent tasks")
                  << " that had failed with them requeued too\n";
    // Missing tasks outrank tasks left as they were: a run with both exits with
    // ZrReportMissingTasks's code, and the "left as they were" message is not printed.
    if (!missing.empty())
        return ZrReportMissingTasks(missing, action.command);
    if (someLeft) {
        // The stdout lines are flushed first so that they come out ahead of the stderr message.
        std::cout.flush();
        std::cerr << "zrparproc: " << action.command << ": some tasks were left as they were\n";
        return kExitNotChanged;
    }
    return kExitOk;
}

// The outcome is ignored: every task that hold leaves gets the same explanation.
std::string NotHeld(const std::string&)
{
    return "not held (only a waiting or ready task can be)";
}

std::string LeftAsItIs(const std::string&)
{
    return "left as it is";
}

// `state` is the outcome text the store returned for the task.
std::string NotRequeued(const std::string& state)
{
    // A failed or cancelled task that the store left waits for a task that
    // failed or was cancelled too: it could only wait for ever.
    if (state == "failed" || state == "cancelled")
        return "not requeued (a task it depends on failed or was cancelled; requeue that one with it)";
    // For example, an outcome of "running" ends up here.
    return "not requeued (only a failed or cancelled task can be)";
}

// Each statement takes the IDs as one bigint array; only requeue adds a second parameter.
const TQueueAction kHold = {"hold", "SELECT task_id, outcome FROM zrpp.hold_tasks(?::bigint[])", "held", NotHeld,
                            false};
const TQueueAction kRelease = {"release", "SELECT task_id, outcome FROM zrpp.release_tasks(?::bigint[])", "released",
                               LeftAsItIs, false};
const TQueueAction kRequeue = {"requeue",
                               "SELECT task_id, outcome, dependents FROM zrpp.requeue_tasks(?::bigint[], ?::boolean)",
                               "requeued", NotRequeued, true};

// The IDs are read before the store is opened, and the same action table drives both the statement
// and the report.
int RunHold(const TZrCommandRun& run)
{
    // The IDs come back without duplicates and in ascending order, so each task gets one line.
    const std::vector<unsigned int> ids = ZrTaskIdArguments(run.args);
    TZrStoreDb store(run);
    return Report(kHold, ids, Apply(store, kHold, ids));
}

int RunRelease(const TZrCommandRun& run)
{
    const std::vector<unsigned int> ids = ZrTaskIdArguments(run.args);
    TZrStoreDb store(run);
    return Report(kRelease, ids, Apply(store, kRelease, ids));
}

int RunRequeue(const TZrCommandRun& run)
{
    const std::vector<unsigned int> ids = ZrTaskIdArguments(run.args);
    TZrStoreDb store(run);
    // A one-element list, bound to the statement's `?::boolean`: true when --with-dependents was
    // given.
    return Report(kRequeue, ids, Apply(store, kRequeue, ids, {run.args.Has("with-dependents")}));
}

int RunPriority(const TZrCommandRun& run)
{
    // Exactly two positionals: the ID, then N.
    run.args.ExpectPositionals(2, 2, "the task ID and its new priority");
    const unsigned int id = ZrParseTaskId(run.args.Positionals()[0]);
    // "N" names the argument in a parse error.
    const int priority = ZrParseInt32(run.args.Positionals()[1], "N");
    TZrStoreDb store(run);
    QSqlQuery q =
        store.Exec("SELECT zrpp.set_task_priority(?::bigint, ?::integer)", {QVariant(id), QVariant(priority)});
    // No answer: the task is not in the store.
    if (!q.next() || q.value(0).isNull())
        return ZrReportMissingTasks({id}, "priority");
    const std::string outcome = q.value(0).toString().toStdString();
    // Only the outcome "changed" counts as success; any other outcome is echoed, escaped, with
    // exit 9.
    if (outcome == "changed") {
        std::cout << "task " << id << ": priority " << priority << "\n";
        return kExitOk;
    }
    std::cout << "task " << id << ": " << ZrToolEscape(outcome)
              << "; priority left as it is (only a waiting or ready task's can change)\n";
    // Flushed so that stdout comes out ahead of the stderr line.
    std::cout.flush();
    std::cerr << "zrparproc: priority: the task was left as it was\n";
    return kExitNotChanged;
}

// Shared text that is spliced into the help details of all four commands.
const char kRights[] = "A submitter may do this to its own tasks only; an operator to any. When one of the tasks\n"
                       "is another login's, the store refuses them all and nothing changes (exit 10).\n";

} // namespace

// Built once, on the first call; the entries keep `c_str()` pointers into the static detail
// strings, which live until the program ends, so those pointers stay valid.
const std::vector<TZrCommand>& ZrQueueCommands()
{
    // Static so that the pointer that `c_str()` hands to the command table stays valid.
    static const std::string holdDetails =
        std::string("Holds each task that waits or is ready: it keeps its state (and a waiting one becomes\n"
                    "ready as usual) but is not started until it is released. status shows it as \"held\";\n"
                    "a wait sees it as not yet started. A task already held stays held; one that is\n"
                    "starting, running or has ended is left as it is.\n"
                    "\n") +
        kRights +
        "\n"
        "Exit 6 when a task is not in the store, otherwise 9 when some task was left as it was. The\n"
        "other tasks are held all the same.\n";
    static const std::string releaseDetails =
        std::string("Releases each held task: it may start again as soon as a place is free.\n"
                    "\n") +
        kRights +
        "\n"
        "Exit 6 when a task is not in the store, otherwise 9 when some task was not held. The\n"
        "other tasks are released all the same.\n";
    static const std::string requeueDetails =
        std::string("Puts each failed or cancelled task back into the queue under the same ID: ready, or\n"
                    "waiting while a task it depends on has not finished. Its budgets start again (retries\n"
                    "used and lost attempts 0) and its reason and end are cleared; its attempt number goes\n"
                    "on counting, and the attempts so far stay in its history (status ID). A task in\n"
                    "another state is left as it is, and so is one that depends on a failed or cancelled\n"
                    "task that is not requeued with it (it could only wait for ever). A held task stays\n"
                    "held.\n"
                    "\n") +
        kRights +
        "With --with-dependents, a submitter must also own every dependent that would move.\n"
        "\n"
        "Exit 6 when a task is not in the store, otherwise 9 when some task was left as it was. The\n"
        "other tasks are requeued all the same.\n"
        "\n"
        "Options:\n"
        "  --with-dependents   also requeue the tasks that failed because of them (and theirs):\n"
        "                      they wait again for the tasks they depend on\n";
    static const std::string priorityDetails =
        std::string("Gives a waiting or ready task (held or not) a new priority: higher starts first. N is\n"
                    "any 32-bit whole number; above the system setting submitter_priority_cap only for an\n"
                    "operator. A task that is starting, running or has ended is left as it is.\n"
                    "\n") +
        kRights +
        "\n"
        "Exit 6 when the task is not in the store; 9 when it was left as it was.\n";
    static const std::vector<TZrCommand> commands = {
        {"hold", "ID...", "keep tasks of the task store from starting", holdDetails.c_str(), {}, RunHold},
        {"release", "ID...", "let held tasks start again", releaseDetails.c_str(), {}, RunRelease},
        {"requeue",
         "ID... [--with-dependents]",
         "put failed or cancelled tasks back into the queue",
         requeueDetails.c_str(),
         {{"with-dependents", false, false}},
         RunRequeue},
        {"priority",
         "ID N",
         "change the priority of a task that has not started",
         priorityDetails.c_str(),
         {},
         RunPriority},
    };
    return commands;
}
