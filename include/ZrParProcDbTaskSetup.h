// Posting tasks into the task store of the processing database.
#pragma once

#include "ZrParProcS_export.h"
#include "ZrParProcTaskSetupImpl.h"

#include <vector>

// A task description (with the setters and defaults of
// TZrParProcTaskSetupImpl) that Post and PostEx store in the task store, with
// its dependencies, in one call of the store's zrpp.post_task. They return
// normally; GetID() then gives the new task's ID, and OwnerName is the login
// name of the user the process runs as (stored as the task's owner_name). The
// owner that rights follow is the database login that posted it, which the
// database itself records. Profile, when empty, takes the current profile of
// a loaded suite configuration.
//
// The database is reached through the calling thread's own connection, opened
// through OpenDb on first use and reused by every later call on that thread
// (the connection settings come from the processing configuration, as OpenDb
// reads them).
//
// Every failure throws TZrMessage ("global.ErrTaskPost_name_reason": the task
// name and the reason) and stores nothing: the database cannot be opened, its
// schema version or task store number is not the one needed, a dependency is
// not in the store (or is being deleted), or the task IDs are used up (IDs run
// from 1 to 4294967295 and are never given twice, not even after a delete).
// When the database refuses the login the post (a priority above the system
// setting submitter_priority_cap, which only an operator may pass), the
// message is a TZrParProcTaskStoreRefusal whose reason is the database's. A
// description may be changed and posted again; each post makes a new task.
class ZRPARPROCS_EXPORT TZrParProcDbTaskSetup : public TZrParProcTaskSetupImpl {
public:
    TZrParProcDbTaskSetup();
    ~TZrParProcDbTaskSetup();

    void Post() override;
    void PostEx() override;

    // The ID of the last task this description posted; 0 before that.
    unsigned int GetID() const;

    // Failure handling of the task (both kept by the description for later
    // posts). No retry: a task whose computer is lost, or whose start times
    // out, fails at once instead of being started again. The run-time limit
    // in milliseconds: 0 runs it without one; -1 (the default) takes the
    // system setting default_run_time_limit. Any other value below 100 is
    // refused when posting.
    void SetNoRetry(bool noRetry);
    bool GetNoRetry() const;
    void SetRunTimeLimit(long long milliseconds);
    long long GetRunTimeLimit() const;

    // Posts every description of `tasks` in one transaction, in order: all of
    // them or none. A description may depend on tasks posted before the batch
    // only. Throws as Post does, naming the task that failed; the IDs are set
    // only when the whole batch is stored.
    static void PostBatch(const std::vector<TZrParProcDbTaskSetup*>& tasks);

private:
    bool noRetry_ = false;
    long long runTimeLimit_ = -1;
};
