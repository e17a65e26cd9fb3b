// One running worker: started with fork/exec, followed without blocking.
//
// The worker runs in the tasks directory, in a process group of its own, with
// the client's environment plus ZR_HOME, ZR_TASK_ID and ZR_TASK_CHANNEL_FD
// (always 3: the worker's end of the report channel); its standard input is
// /dev/null and its standard output and error go to the task's output log
// (TZrWorkerOutputLog). It is killed (SIGKILL) when the thread that started it
// ends, so start workers from the thread that lives as long as the client.
//
// Use from a poll loop or an event loop: watch PollFds() for reading (for
// example with QSocketNotifier), wake at the latest after MsUntilDue()
// milliseconds, and call Step() on either; ask for PollFds() again after each
// Step, as descriptors close on the way. Step never blocks; it relays the
// worker's output, collects its reports, sends a stop's signals when due and
// notices the end. WaitForEnd runs such a loop for this one worker. The
// constructor waits only until the program has been executed (or has failed
// to be).
//
// A start that fails because of this computer (the output log cannot be
// made, no descriptors, a fork refused, an unusable tasks directory) sets
// End().computerFault.
//
// End: a worker that reported Failed ends failed whatever its exit status;
// exit status 0 is finished; any other exit status, a signal, or a program
// that cannot start is failed with that reason ("exit status 3", "killed by
// signal 9 (Killed)", "cannot start /bin/x: No such file or directory").
// When the worker itself ends, whatever is left of its process group is
// killed, so a task leaves nothing running behind it.
//
// Supervised: with `supervisor` set, the worker is started by
// zrparproc-supervisor (docs/supervisor.md) as `account`: the output pipe and
// the channel are made here as above, the START carries the argument vector,
// the task file's bytes and the attempt, and the constructor waits (bounded)
// for STARTED or REFUSED; a refusal ends the worker failed with the
// supervisor's reason (and its fault, when it was the computer's). Signals go as SIGNAL requests and the end comes as
// an EXITED event, handed over with SupervisorEvent (the client, which reads the shared supervisor's events, dispatches
// them by task ID and attempt); so WaitForEnd, which reads no events, is for workers started here only.
//
// The client must not reap children it did not start itself (no SIGCHLD set
// to SIG_IGN, no waitpid(-1)): a worker reaped elsewhere ends failed, its
// exit status lost. A client that stops stepping makes a worker that
// reports a lot wait for it.
#pragma once

#include "WorkerLaunch.h"
#include "WorkerOutputLog.h"

#include <SupervisorClient.h>
#include <ZrParProcTask.h>
#include <ZrParProcTaskChannel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct TZrWorkerStart {
    TZrWorkerCommand command;
    unsigned int taskId = 0;
    unsigned int attempt = 0; // ZR_TASK_ATTEMPT
    std::string workDir;      // the tasks directory
    std::string home;         // ZR_HOME for the worker; empty: the client's own
    std::string logPath;      // the task's output log, created or truncated
    std::uint64_t logLimit = 1024 * 1024;
    std::size_t tailBytes = 4096;
    std::chrono::milliseconds stopGrace{5000};
    // Supervised start (see above); null: fork/exec here.
    TZrSupervisorClient* supervisor = nullptr;
    std::string account;      // the Unix account the worker runs as
    std::string taskFileName; // the parameter file's name and bytes
    std::string taskFile;
    std::chrono::milliseconds startTimeout{10000}; // for STARTED or REFUSED
    // Gets the events for other workers read while waiting for this start.
    std::function<void(const TZrSupervisorEvent&)> otherEvent;
};

struct TZrWorkerEnd {
    TZrParProcTask::TState state = TZrParProcTask::Unknown; // Finished or Failed once ended
    std::string reason;                                     // empty when finished
    bool started = false;                                   // the program was executed
    bool reportedFailed = false;
    bool stopRequested = false; // Stop was called before the end
    int exitStatus = -1;        // the exit status, or -1
    int signal = 0;             // the signal that killed it, or 0
    bool leaseRefused = false;  // the supervisor refused the start: its run lease had passed
    // Not started because of this computer (ComputerFault.h): the errno,
    // whose text the reason carries; 0 otherwise.
    int computerFault = 0;
};

class TZrWorkerProcess {
public:
    // Starts the worker. Never fails by throwing: a worker that cannot be
    // started (log file, fork, working directory, exec) is ended at once,
    // failed, with the reason.
    explicit TZrWorkerProcess(const TZrWorkerStart& start);
    // A worker still running is killed with its whole group (SIGKILL) and
    // reaped.
    ~TZrWorkerProcess();
    TZrWorkerProcess(const TZrWorkerProcess&) = delete;
    TZrWorkerProcess& operator=(const TZrWorkerProcess&) = delete;

    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Descriptors to watch for reading; empty once ended.
    std::vector<int> PollFds() const;
    // Milliseconds until Step has timed work; -1 when it has none.
    int MsUntilDue() const;
    // Relays output, collects reports, sends due signals, notices the end.
    void Step();
    // Until ended or `timeout` passed (then false), stepping as needed.
    bool WaitForEnd(std::chrono::milliseconds timeout);

    // The reports received since the last call, oldest first.
    std::vector<TZrTaskChannelLine> TakeReports();

    // Asks the worker to stop (command Stop on its channel), sends SIGTERM to
    // its process group after the grace time and SIGKILL after another one.
    // Repeated calls change nothing.
    void Stop();
    // Kills the worker's process group at once (SIGKILL), without a grace
    // time: for a worker whose task is no longer this client's.
    void Kill();

    // An event of the supervisor for this worker's task and attempt.
    void SupervisorEvent(const TZrSupervisorEvent& event);

    // Valid once Running() is false.
    const TZrWorkerEnd& End() const { return end_; }
    // The last bytes of the worker's output, and how many bytes it wrote.
    const std::string& OutputTail() const { return log_.Tail(); }
    std::uint64_t OutputBytes() const { return log_.Total(); }

private:
    using TClock = std::chrono::steady_clock;

    void Launch(const TZrWorkerStart& start);
    void LaunchSupervised(const TZrWorkerStart& start);
    void Fail(const std::string& reason, int computerFault = 0);
    void DrainOutput();
    void DrainChannel();
    void TakeLines();
    bool Exited();
    void Finish(int status);
    void FinishUnseen();
    void SignalGroup(int signal);
    void CloseFds();

    pid_t pid_ = -1;
    int outputFd_ = -1;
    int channelFd_ = -1;
    int pidFd_ = -1;
    TZrWorkerOutputLog log_;
    std::string channelInput_;
    bool skippingLongLine_ = false;
    std::vector<TZrTaskChannelLine> reports_;
    TZrWorkerEnd end_;
    std::chrono::milliseconds grace_{0};
    TClock::time_point termAt_{};
    TClock::time_point killAt_{};
    bool termSent_ = false;
    bool killSent_ = false;
    TZrSupervisorClient* supervisor_ = nullptr;
    unsigned int taskId_ = 0;
    std::optional<int> exitedStatus_; // from the supervisor's EXITED
};
