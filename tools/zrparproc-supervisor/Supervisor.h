// The supervisor's loop: requests from the daemon, workers' ends, the lease.
#pragma once

#include "Account.h"
#include "ExeCheck.h"
#include "SupervisorProtocol.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct TZrChildIdentity;

struct TZrSupervisorOptions {
    TZrExeDirs exeDirs;
    std::string workRoot;
    int workRootFd = -1;
    TZrAccountRules accounts;
};

class TZrSupervisor {
public:
    TZrSupervisor(TZrSupervisorOptions& options, int socketFd) : Options(options), Socket(socketFd) {}
    // Until the daemon's end closes, STOPALL or SIGTERM; every worker is
    // killed before it returns.
    int Run();

private:
    struct TWorker {
        std::uint32_t taskId;
        std::uint32_t attempt;
        TZrAccount account;
        std::string taskRef;
    };

    void Receive();
    void Start(const char* data, std::size_t size, const std::vector<int>& fds);
    // Empty with `pid` set once the worker runs; the reason it does not,
    // with `fault` the errno when that is the computer's fault.
    std::string StartWorker(const TZrSupervisorStart& start, const TZrAccount& account, int exeFd,
                            const std::vector<int>& fds, pid_t& pid, int& fault);
    // What a child needs to become `account` (it holds pointers into it).
    TZrChildIdentity ChildIdentity(const TZrAccount& account) const;
    void SignalTask(std::uint32_t taskId, int signal);
    void Reap(bool block);
    // An ended worker's directory goes with the others of its account: one
    // child removes them, at most kCleanBatch at once and kCleanDelayNs after
    // the first ended.
    void Cleanup(const TWorker& worker);
    void CleanAccount(const std::string& name);
    // Waits for a cleaner still removing the directory that a new worker of
    // the same task is about to make.
    void AwaitCleaner(const std::string& account, const std::string& taskRef);
    static void ReportCleaner(int status);
    void CleanAll();
    // Sends `signal` to every worker's group and to every other child but the
    // cleaners (descendants that left their group and were reparented here).
    void SignalEverything(int signal);
    void CheckTimers();
    void ApplyLease(std::uint64_t deadline, std::uint64_t graceNs);
    // Ends a lease's stop once no worker and no process reparented here is
    // left (LEASESTOPPED), then takes the LEASE that came meanwhile.
    void FinishStopIfDone();
    void ArmTimer();
    void Report(const TZrSupervisorEvent& event);
    void Flush();
    void Shutdown();

    static constexpr std::size_t kCleanBatch = 32;
    static constexpr std::uint64_t kCleanDelayNs = 100000000; // 100 ms

    TZrSupervisorOptions& Options;
    int Socket;
    bool SocketOpen = true;
    bool Stopping = false;
    int SignalFd = -1;
    int TimerFd = -1;
    std::map<pid_t, TWorker> Workers; // by pid, which is also the process group
    struct TCleaning {
        std::string account;
        std::vector<std::string> taskRefs;
    };
    std::map<pid_t, TCleaning> Cleaners; // by pid
    struct TPendingClean {
        TZrAccount account;
        std::vector<std::string> taskRefs;
    };
    std::map<std::string, TPendingClean> PendingCleans; // by account name
    std::uint64_t CleanAt = 0;                          // CLOCK_BOOTTIME ns; 0: nothing waits
    std::deque<std::string> Outbox;                     // events the daemon has not taken yet
    std::uint64_t LeaseDeadline = 0;                    // CLOCK_BOOTTIME ns; 0: none
    std::uint64_t LeaseGraceNs = 0;                     // from SIGTERM to SIGKILL, as the LEASE says
    bool LeaseExpired = false;                          // no START until a LEASE comes after the stop
    // From the lease's passing until no process it started is left: nothing
    // starts, and a LEASE that comes meanwhile waits in Next*.
    bool StopInProgress = false;
    std::uint64_t KillAt = 0; // SIGKILL after the grace; 0: none pending
    bool NextLease = false;
    std::uint64_t NextDeadline = 0;
    std::uint64_t NextGraceNs = 0;
};
