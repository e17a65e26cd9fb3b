// cancel, rm.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"
#include "Values.h"

#include <ZrParProcDbTaskControl.h>

#include <algorithm>
#include <iostream>
#include <map>

namespace {

// The states of the tasks `ids` that the store holds.
std::map<unsigned int, std::string> States(TZrStoreDb& store, const std::vector<unsigned int>& ids)
{
    // All ids go in one array literal. Ids that the store lacks return no row, so they are absent
    // from the map; a repeated id gives one entry.
    QSqlQuery q =
        store.Exec("SELECT id, state FROM zrpp.task_list WHERE id = ANY (?::bigint[])", {ZrIdArrayLiteral(ids)});
    std::map<unsigned int, std::string> states;
    while (q.next())
        states[q.value(0).toUInt()] = q.value(1).toString().toStdString();
    return states;
}

bool Contains(const std::vector<unsigned int>& ids, unsigned int id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What cancel did to each task.
struct TCancelled {
    std::vector<unsigned int> now;            // waiting, ready or starting: cancelled
    std::vector<unsigned int> stopping;       // running: its client stops it
    std::map<unsigned int, std::string> left; // the others, with their state
    long long dependents = 0;                 // waiting tasks failed with them
};

// One call of the store's zrpp.cancel_tasks: all of them, or (a task the
// login may not cancel) none.
TCancelled Cancel(TZrStoreDb& store, const std::vector<unsigned int>& ids)
{
    TCancelled done;
    QSqlQuery q =
        store.Exec("SELECT task_id, outcome, dependents FROM zrpp.cancel_tasks(?::bigint[])", {ZrIdArrayLiteral(ids)});
    // Each row is one task. An outcome other than "cancelled" or "stopping" is taken as the state
    // the task was left in.
    while (q.next()) {
        const unsigned int id = q.value(0).toUInt();
        const std::string outcome = q.value(1).toString().toStdString();
        if (outcome == "cancelled")
            done.now.push_back(id);
        else if (outcome == "stopping")
            done.stopping.push_back(id);
        else
            done.left[id] = outcome;
        // Each row overwrites dependents, so the last row's value is kept; it stays 0 when no row
        // comes back.
        done.dependents = q.value(2).toLongLong();
    }
    return done;
}

int RunCancel(const TZrCommandRun& run)
{
    const std::vector<unsigned int> ids = ZrTaskIdArguments(run.args);
    TZrStoreDb store(run);
    const TCancelled done = Cancel(store, ids);

    std::vector<unsigned int> missing;
    bool someEnded = false;
    // The output follows the order of the arguments. An id found in none of the three results is
    // counted as missing.
    for (unsigned int id : ids) {
        if (Contains(done.now, id)) {
            std::cout << "task " << id << ": cancelled\n";
        } else if (Contains(done.stopping, id)) {
            std::cout << "task " << id << ": running; asked to stop (its computer stops it)\n";
        } else if (const auto left = done.left.find(id); left != done.left.end()) {
            const bool cancelled = left->second == "cancelled";
            someEnded = someEnded || !cancelled;
            std::cout << "task " << id << ": " << (cancelled ? "already cancelled" : "already " + left->second)
                      << (cancelled ? "\n" : "; left as it is\n");
        } else {
            missing.push_back(id);
        }
    }
    if (done.dependents > 0)
        std::cout << done.dependents << (done.dependents == 1 ? " waiting task" : " waiting tasks")
                  << " that depended on them failed\n";
    // Missing tasks decide the exit code before ended ones do, matching the help text's
    // "otherwise".
    if (!missing.empty())
        return ZrReportMissingTasks(missing, "cancel");
    if (someEnded) {
        // stdout is flushed first so that the per-task lines appear before the warning on a shared
        // terminal.
        std::cout.flush();
        std::cerr << "zrparproc: cancel: some tasks had already ended\n";
        return kExitNotChanged;
    }
    return kExitOk;
}

int RunRm(const TZrCommandRun& run)
{
    const std::vector<unsigned int> ids = ZrTaskIdArguments(run.args);
    TZrStoreDb store(run);
    // The states are read before deleting, so "running" in the message is the state at that
    // moment.
    const std::map<unsigned int, std::string> states = States(store, ids);
    std::vector<unsigned int> present;
    std::vector<unsigned int> missing;
    for (unsigned int id : ids)
        (states.count(id) ? present : missing).push_back(id);

    TZrParProcDbTaskControl control;
    // Only ids the store held are passed, and the missing ones are reported afterwards.
    control.DeleteTasks(present);
    for (unsigned int id : present) {
        // at() cannot throw here, because every id in `present` was found in `states`.
        if (states.at(id) == "running")
            std::cout << "task " << id << ": running; asked to stop, removed once its worker has stopped\n";
        else
            std::cout << "task " << id << ": removed\n";
    }
    // The result is always the exit code from ZrReportMissingTasks, even when no id is missing.
    return ZrReportMissingTasks(missing, "rm");
}

} // namespace

const std::vector<TZrCommand>& ZrControlCommands()
{
    // The table is built once on first call; each entry gives name, arguments, summary, help text,
    // options and the function to run.
    static const std::vector<TZrCommand> commands = {
        {"cancel",
         "ID...",
         "cancel tasks of the task store",
         "Cancels each task: one that waits, is ready or is starting is cancelled at once (a\n"
         "starting one is then never started), and the tasks that wait for it fail with a reason\n"
         "that names it; a running one is asked to stop, and its computer stops its worker and\n"
         "records the end. A task that has already finished or failed is left as it is.\n"
         "\n"
         "A submitter cancels its own tasks only; an operator any. When one of the tasks is another\n"
         "login's, the store refuses them all and nothing changes (exit 10).\n"
         "\n"
         "Exit 6 when a task is not in the store, otherwise 9 when some task had already ended\n"
         "(finished or failed; an already cancelled one counts as cancelled). The other tasks are\n"
         "cancelled all the same.\n",
         {},
         RunCancel},
        {"rm",
         "ID...",
         "remove tasks from the task store",
         "Removes each task in any state. A running task is asked to stop first and removed by its\n"
         "computer once its worker has stopped. Removing a task that has not finished fails the\n"
         "tasks that wait for it, with a reason that names it. IDs are never given again.\n"
         "Task parameter files (task rm) are not touched. A submitter removes its own tasks only; an\n"
         "operator any. When one of the tasks is another login's, the store refuses them all and\n"
         "nothing changes (exit 10).\n"
         "\n"
         "Exit 6 when a task is not in the store (the others are removed).\n",
         {},
         RunRm},
    };
    return commands;
}
