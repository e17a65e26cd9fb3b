// Following tasks of the task store in the processing database.
#pragma once

#include "ZrParProcS_export.h"
#include "ZrParProcTaskControl.h"

#include <QElapsedTimer>

#include <map>

// The library's task control with the task store behind it: WaitTasks is the
// library's own, and sees the states of ZrParProcTaskStates.h.
//
// Uses the calling thread's own connection to the processing database (see
// TZrParProcDbTaskSetup). One object serves one thread at a time; it keeps
// each task's last known state and the time of its last query.
class ZRPARPROCS_EXPORT TZrParProcDbTaskControl : public TZrParProcTaskControlImpl {
public:
    TZrParProcDbTaskControl();
    ~TZrParProcDbTaskControl();

    // Reads the states of all tasks of `params` in one query. Progress is a
    // fraction from 0 to 1; a finished task reports 1.0; a held task
    // (zrparproc hold) that has not ended is New until it is released; a task
    // that is not in the store stays Unknown. Two queries of one object are at
    // least the system setting wait_query_interval apart (the call sleeps for
    // the rest).
    // While the store cannot be read (the database cannot be reached or
    // refuses the login, or holds a store of another number), each task keeps
    // its last known state and progress, and one warning with the reason is
    // logged when the outage begins and one when the store is read again;
    // nothing is thrown for it. A task never seen is then New (waiting, as
    // far as anyone can tell: a wait counts Unknown as failed), except in a
    // store of another number, where it stays Unknown.
    void QueryParProcState(const TParProcStateParams& params) override;

    // Whether a query of this object has read the store at least once.
    bool StoreReached() const noexcept;

    // Removes the tasks `ids` in any state, all or none, through the store's
    // zrpp.delete_tasks. A running task gets a stop request and is removed by
    // the computer that runs it once its worker has stopped; the others are
    // removed at once. When a task that has not finished is deleted, the
    // tasks that wait for it (and theirs) fail, with a reason that names the
    // task they waited for; a finished task's dependents are not touched. IDs
    // that are not in the store are ignored. Throws TZrMessage when the store
    // cannot be reached or changed, and TZrParProcTaskStoreRefusal when the
    // login may not remove one of the tasks (only its owner or an operator
    // may), naming the task and the right; nothing is then deleted.
    void DeleteTasks(const std::vector<unsigned int>& ids) override;

private:
    struct TKnown {
        TZrParProcTask::TState State;
        double Progress;
    };
    std::map<unsigned int, TKnown> known_;
    QElapsedTimer lastQuery_;
    long long intervalMs_ = 250;
    bool outageLogged_ = false;
    bool reached_ = false;
};
