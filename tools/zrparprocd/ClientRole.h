// The client role: runs the tasks that the server ordered onto this computer,
// and takes ready ones itself for the places its ends free.
// Every statement is a call of the task store's computer functions: the
// login needs the computer kind and a binding to this computer's name.
//
// Each pass is one call (zrpp.client_pass): it records the ends of the
// runs since the last one, each guarded by its ID, attempt, computer and
// state (a run that is no longer this computer's changes nothing and is
// recorded as fenced; a failed or cancelled end fails the dependents, a
// finished one readies those whose last parent it was), tells which of the
// running workers' runs are still this computer's and their stop requests,
// records running the starts ordered here and then, for the places still
// free (max_tasks), ready tasks taken directly, in the server's order. From
// what the call returned the client writes each parameter file into the
// tasks directory and starts the workers. A worker's end makes such a call at
// once, so that the next task starts in the same statement. Reports of
// the workers reach the database (progress, at most twice a second per task,
// the latest winning) and the log (messages, escaped, at a bounded rate per
// task and for all tasks together; those over it are counted, and the count
// is logged).
//
// Stop requests: "cancel" ends the task cancelled, "delete" removes its row;
// the worker is stopped first (Stop, grace, SIGTERM, grace, SIGKILL). A task
// that runs longer than its run-time limit (its own, or the system default)
// is stopped the same way and fails with the reason "time limit: ...".
//
// Supervised (TZrClientConfig::supervisor given): one zrparproc-supervisor,
// started by LaunchSupervisor, starts and signals every worker, as
// `workerUser` or, with `runAsOwner`, as the account named like the task's
// owner login (docs/supervisor.md). Its descriptor is among PollFds; its
// events are dispatched to the workers by task ID and attempt. Once its
// connection closes SupervisorLost() is true and the daemon stops.
//
// A computer's faults: a start that fails because of this computer (the task
// file or output log cannot be written, no descriptors, a fork refused, an
// unusable tasks directory; ComputerFault.h) is not the task's. The client
// probes its own directories (SelfProbe.h), drains the computer when the
// probe fails too (zrpp.computer_drain: the server orders nothing onto it and
// what was ordered goes back), and hands the task back with the system's
// error text (zrpp.run_fault_hand_back): ready again without using an
// attempt. While drained it probes again at a backoff and ends the drain
// once the probe passes (zrpp.computer_undrain); at its start it probes at
// once, so a drain stored by an earlier run ends or stays.
//
// Output logs: each task's in logDir, bounded in total (logDirMax, the
// oldest ended first to go, counted at each end without a statement); every
// logDirCheck those of tasks no longer in the store go (zrpp.kept_tasks).
//
// Fencing: every write names the run it belongs to (ID, attempt, computer,
// state). A write whose guard finds no such row changes nothing; the task
// store records it in zrpp.fenced_reports and the client logs it as a
// "fenced report". At every pass, and at every heartbeat (zrpp.held_runs),
// the client checks that its running workers' tasks are still its runs; a
// worker whose task moved on (this computer was counted as lost while it was
// frozen or cut off) is killed at once.
#pragma once

#include "MessageRate.h"
#include "OutputLogStore.h"
#include "ProgressThrottle.h"
#include "SelfProbe.h"
#include "SystemPrograms.h"
#include "WorkerProcess.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class TZrDaemonDb;
struct TZrSystemSettings;

struct TZrClientConfig {
    std::string name;                             // this computer
    unsigned maxTasks = 1;                        // places for tasks at once
    bool leaveTaskFiles = false;                  // keep parameter files after the end
    std::vector<std::string> exeDirs;             // allow-list; empty: any directory
    TZrSystemPrograms systemPrograms;             // refused at each start, with an allow-list
    std::string tasksDir;                         // the tasks directory, ending in a separator
    std::string logDir;                           // where each task's output log goes
    std::uint64_t logDirMax = 1ULL << 30;         // the most the output logs take in all
    std::chrono::milliseconds logDirCheck{60000}; // between checks against the store
    std::string home;                             // ZR_HOME for the workers
    // The supervisor's command line (program first); empty: workers are
    // started here, as the daemon's own account.
    std::vector<std::string> supervisor;
    bool runAsOwner = false; // each task as the account named like its owner
    std::string workerUser;  // otherwise every task as this account
    std::string workRoot;    // supervised: the supervisor's work root, probed when writable here
};

class TZrClientRole {
public:
    TZrClientRole(TZrDaemonDb& db, TZrClientConfig config);
    ~TZrClientRole();

    // Starts the supervisor when the configuration names one; false with
    // `error` set when it cannot be started or ends at once.
    bool LaunchSupervisor(std::string& error);
    // Whether workers start through the supervisor, which keeps the run lease.
    bool Supervised() const { return !config_.supervisor.empty(); }
    // The supervisor's connection closed: no worker can be started or
    // stopped any more.
    bool SupervisorLost() const { return supervisorLost_; }

    // Probes this computer's directories: drains it when the probe fails,
    // ends a drain for its faults stored by an earlier run when it passes.
    // Throws TZrDaemonDbError.
    void ProbeAtStart();
    // Drained by its own probe (a black hole's drain is the server's only).
    bool Drained() const { return drain_.has_value(); }

    // Takes ordered tasks (unless stopping or drained), passes on stop
    // requests and retries writes that failed before. Throws
    // TZrDaemonDbError.
    void Pass(const TZrSystemSettings& settings);
    // Kills the workers whose tasks are no longer this computer's runs.
    // Throws TZrDaemonDbError.
    void StopOrphans();

    // A heartbeat that left at `sentNs` (ZrBootTimeNs) reached the task
    // store: workers may run until `settings.runLease` after it. The
    // supervisor, when there is one, stops them itself once that and a stop
    // grace have passed; this daemon asks them to stop at the end, and starts
    // nothing while no lease holds.
    void LeaseRenewed(std::uint64_t sentNs, const TZrSystemSettings& settings);

    // Steps every worker: relays reports, records ends. Never throws; a
    // write that fails is kept for the next pass.
    void StepWorkers();
    // Descriptors to watch for reading, and milliseconds until StepWorkers
    // has timed work (-1: none).
    std::vector<int> PollFds() const;
    int MsUntilDue() const;

    // A clean stop: takes nothing more and hands the tasks ordered here but
    // not started back; running tasks may finish within the stop grace time,
    // then they are stopped and go back to ready without counting an
    // attempt.
    void BeginShutdown(const TZrSystemSettings& settings);
    // True once every worker has ended and every end is written.
    bool Done() const { return workers_.empty() && pending_.empty(); }
    std::size_t Running() const { return workers_.size(); }

private:
    struct TRun;
    struct TEndRecord;
    using TClock = std::chrono::steady_clock;

    // The pass's one statement; `round` counts the calls made again at once
    // for the ends of starts refused before they ran.
    void Exchange(int round = 0);
    bool EndsToWrite() const;
    void Orphaned(TRun& run);
    void DropRequestedBeforeStart(unsigned id, int attempt, const std::string& request);
    void Start(unsigned id, int attempt, const std::string& name, const std::string& exe, const std::string& exeParams,
               const std::string& params, long long timeLimit, const std::string& owner,
               const TZrSystemSettings& settings);
    std::string TaskFile(unsigned id, const std::string& name, const std::string& params, std::string& reason,
                         int& fault);
    void FaultHandBack(unsigned id, int attempt, const std::string& reason, int fault);
    std::vector<std::string> ProbedDirs() const;
    void Drain(const std::string& reason);
    void StoreDrain();
    void ProbeAgain();
    void ReadSupervisor();
    void Dispatch(const TZrSupervisorEvent& event);
    bool LeaseHeld() const;
    // Whether this daemon's own lease end would stop workers now.
    bool LeaseEndWatched() const;
    void StopForLostLease();
    void StopForShutdown();
    void Relay(TRun& run);
    void LogDroppedMessages(TRun& run);
    void WriteProgress(const TRun& run, double fraction);
    void Ended(TRun& run);
    void FlushPending();
    void Write(const TEndRecord& end);
    void Fenced(unsigned id, int attempt, const std::string& report);
    std::set<unsigned> RunningIds() const;
    void CheckOutputLogs();

    TZrDaemonDb& db_;
    TZrClientConfig config_;
    const TZrSystemSettings* settings_ = nullptr; // the daemon's, from the first pass on
    std::map<unsigned, std::unique_ptr<TRun>> workers_;
    std::deque<TEndRecord> pending_;
    bool stopping_ = false;
    std::optional<TClock::time_point> shutdownStopAt_;
    std::unique_ptr<TZrSupervisorClient> supervisor_;
    bool supervisorLost_ = false;
    std::uint64_t leaseEndNs_ = 0;           // CLOCK_BOOTTIME; 0: no heartbeat yet
    bool leaseLost_ = false;                 // its workers were asked to stop; supervised: until LEASESTOPPED
    std::vector<TEndRecord> stoppedByLease_; // hand-backs waiting for LEASESTOPPED
    bool stoppedSinceRenewal_ = false;       // a LEASESTOPPED came since the last LEASE sent
    struct TDrain {
        std::string reason;
        bool stored = false; // the task store has it
        TClock::time_point nextProbe;
    };
    std::optional<TDrain> drain_;
    TZrProbeBackoff probeBackoff_;
    TZrOutputLogStore outputLogs_;
    std::optional<TClock::time_point> logsCheckedAt_;
    TZrMessageRate messageRate_; // worker messages of all tasks together
};
