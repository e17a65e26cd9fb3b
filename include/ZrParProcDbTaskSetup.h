// Posting tasks into the task store of the processing database.
#pragma once

#include "ZrParProcS_export.h"
#include "ZrParProcTaskSetupImpl.h"

#include <ZrXIniTree.h>

#include <cstddef>
#include <string>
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
// A description beyond the size bounds below is refused before anything is
// sent, naming the field, its size and the bound; the store checks the same
// again, and the size of the parameters against its system setting
// max_params_size. When the database refuses the login the post (a priority above the system
// setting submitter_priority_cap, which only an operator may pass), the
// message is a TZrParProcTaskStoreRefusal whose reason is the database's. A
// description may be changed and posted again; each post makes a new task.
class ZRPARPROCS_EXPORT TZrParProcDbTaskSetup : public TZrParProcTaskSetupImpl {
public:
    TZrParProcDbTaskSetup();
    ~TZrParProcDbTaskSetup();

    // Bytes (of UTF-8) that a posted field may hold; the store holds the same
    // bounds. The parameters (as x-ini text) are bounded by the system
    // setting max_params_size, kDefaultMaxParamsBytes unless changed, and
    // their sections may nest no deeper than the x-ini reader reads.
    static constexpr std::size_t kMaxNameBytes = 4096;
    static constexpr std::size_t kMaxDetailsBytes = 4096;
    static constexpr std::size_t kMaxExeBytes = 4096;
    static constexpr std::size_t kMaxExeParamsBytes = 65536;
    static constexpr std::size_t kDefaultMaxParamsBytes = 64 * 1024 * 1024;
    static constexpr int kMaxParamsDepth = ZrXIniMaxDepth;

    // Why this description cannot be posted as it is (its name, details,
    // Exe or ExeParams beyond its bound, or its parameters nested too
    // deeply): "the size of its name is 5000 bytes; at most 4096 bytes
    // are allowed". Empty when it is within them. Needs no database.
    std::string SizeProblem() const;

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

    // How many failed runs of the task are run again (a run that its worker
    // ends with an exit status other than 0, a signal the system did not
    // send, or a reported failure): 0 to kMaxRetries; -1 (the default) takes
    // the system setting default_retries (a task of SetNoRetry(true) then
    // gets none). Any other value is refused when posting, and so is a value
    // above 0 with SetNoRetry(true). What the system itself stops (a cancel,
    // the run-time limit) is never run again; lost computers and late starts
    // count against the system setting attempt_limit instead.
    static constexpr int kMaxRetries = 1000;
    void SetRetries(int retries);
    int GetRetries() const;

    // Posts every description of `tasks` in one transaction, in order: all of
    // them or none. A description may depend on tasks posted before the batch
    // only. Throws as Post does, naming the task that failed; the IDs are set
    // only when the whole batch is stored. Descriptions without dependencies
    // go to the store together (zrpp.post_tasks, up to 1000 in one call),
    // each stored as post_task stores it.
    static void PostBatch(const std::vector<TZrParProcDbTaskSetup*>& tasks);

private:
    bool noRetry_ = false;
    long long runTimeLimit_ = -1;
    int retries_ = -1;
};
