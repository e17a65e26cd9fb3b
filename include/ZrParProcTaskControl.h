// Following posted tasks: asking for their states, waiting until they have
// finished, deleting them.
#pragma once

#include "ZrParProcS_export.h"
#include "ZrParProcTask.h"

#include <utility>
#include <vector>

class TZrProgressHandler;

// What an application follows its tasks through. The operations are the
// interface's slots in order; an implementation is destroyed through its own
// type (the destructor is protected and not virtual).
class TZrParProcTaskControl {
public:
    // The argument of a state query.
    struct TParProcStateParams {
        // What the query reports for one task.
        struct TTaskInfo {
            TZrParProcTask::TState State;
            double Progress; // a fraction; the wait clamps it to 0..1
        };

        // One entry per task, in the caller's order: the task ID and the record
        // the query fills. The records belong to the caller of the query and
        // live for one pass of a wait.
        std::vector<std::pair<unsigned int, TTaskInfo*>> Tasks;
    };

    // Fills the records of `params`; a record left alone keeps what the caller
    // put there.
    virtual void QueryParProcState(const TParProcStateParams& params) = 0;
    // Waits until every task has finished (true) or the user chose to abort
    // (false). See TZrParProcTaskControlImpl for the contract.
    virtual bool WaitTasks(const std::vector<std::pair<unsigned int, double>>& tasks,
                           std::vector<TZrParProcTask::TState>* states, bool relative, TZrProgressHandler* handler) = 0;
    virtual void DeleteTasks(const std::vector<unsigned int>& ids) = 0;
    // The process-wide waiting time-out in milliseconds.
    virtual long GetTaskWaitTimeout() const = 0;
    virtual void SetTaskWaitTimeout(long milliseconds) const = 0;

protected:
    TZrParProcTaskControl() = default;
    TZrParProcTaskControl(const TZrParProcTaskControl&) = default;
    TZrParProcTaskControl& operator=(const TZrParProcTaskControl&) = default;
    ~TZrParProcTaskControl() = default;
};

// The library's task control. No task server is attached: its own state query
// reports nothing, so every task of a wait counts as failed (state Unknown)
// until the user aborts. A derived class that overrides QueryParProcState gets
// the whole waiting behaviour. Holds no data; may live on the stack or be
// derived from (its destructor is public and not virtual: destroy a derived
// object through its own type).
class ZRPARPROCS_EXPORT TZrParProcTaskControlImpl : public TZrParProcTaskControl {
public:
    // Reports nothing: every record keeps State Unknown and Progress 0.
    void QueryParProcState(const TParProcStateParams& params) override;

    // Polls the states of `tasks` (ID and weight, the task's share of the
    // overall progress; any sign and sum) in passes until all are Finished
    // (true) or the user answers yes to the abort question (false). An empty
    // list returns true at once and touches nothing.
    //
    // - `states`, when not null, is resized to the number of tasks and holds
    //   the states of the last pass.
    // - `handler`, when not null, paces the passes (while it is not ready the
    //   wait sleeps in steps of 100 ms), is polled once per pass and shown the
    //   weighted progress: as it is, or with `relative` measured from the
    //   lowest overall progress seen in this wait. It is held by a progress
    //   scope for the whole wait, stopped only when all tasks finished.
    // - Failed tasks (Failed or Unknown) are listed (the 100 smallest IDs) in
    //   an error log record and a yes/no question, once per pass.
    // - When no task has been running for GetTaskWaitTimeout() milliseconds,
    //   one warning is logged; the next one needs a pass with a running task
    //   first. A negative time-out never expires.
    //
    // Blocks the calling thread. Every exception (from the handler, the query,
    // the question, the resource lookup) passes to the caller unchanged.
    bool WaitTasks(const std::vector<std::pair<unsigned int, double>>& tasks,
                   std::vector<TZrParProcTask::TState>* states, bool relative, TZrProgressHandler* handler) override;

    // Does nothing.
    void DeleteTasks(const std::vector<unsigned int>& ids) override;

    // 30000 until first set. The value is shared by every task control object
    // and not synchronised: set it on the thread that waits, or before.
    long GetTaskWaitTimeout() const override;
    // A running wait reads the new value at its next time-out check.
    void SetTaskWaitTimeout(long milliseconds) const override;
};
