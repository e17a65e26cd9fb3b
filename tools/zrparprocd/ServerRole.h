// The server role: orders the starts of ready tasks onto the computers.
//
// Every statement is a call of the task store's server functions: the login
// needs the server kind and a binding to this daemon's name.
//
// At most one server orders at a time: the one holding the lease
// (zrpp.lease_renew), renewed on the heartbeat's tick; a standby takes the
// lease over once it has expired. Each pass of the leader is one statement,
// zrpp.server_pass, which checks the lease and holds it shared while it
//   - releases the starts that were not reported running within
//     task_start_wait_timeout (TaskRelease.h: the attempt counts);
//   - works out each connected (fresh heartbeat) and enabled computer's free
//     places: max_tasks less its starts and runs, at most
//     task_max_start_count (0: no limit);
//   - orders ready tasks, by priority then ID, onto those places one
//     computer in turn, each start claimed with FOR UPDATE SKIP LOCKED;
//   - tells when the earliest retry of a failed run is due: the next pass is
//     due then at the latest (MsUntilRetry), so that no task is polled.
// Every few seconds (at most half the lost-computer time) a pass first
// releases the tasks of lost computers (after its own connection was made
// afresh it first waits one lost-computer time, so that an outage of the
// database loses nobody) and removes ended tasks past the retention time
// (ZrPruneEndedTasks).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class TZrDaemonDb;
struct TZrReleased;
struct TZrSystemSettings;

struct TZrServerConfig {
    std::string name; // this daemon, the lease's holder
    long long incarnation = 0;
    std::uint32_t startWaitTimeout = 5000; // ms
    std::uint64_t maxStartCount = 0;       // per computer and pass; 0: no limit
};

class TZrServerRole {
public:
    TZrServerRole(TZrDaemonDb& db, TZrServerConfig config);

    // Renews or takes the lease; true while this server holds it. Throws
    // TZrDaemonDbError.
    bool RenewLease();
    // A pass as described above; does nothing unless the lease is held
    // (Leader). Returns how many starts it ordered. Throws TZrDaemonDbError.
    int Pass(const TZrSystemSettings& settings);
    // Gives the lease up, so that a standby takes over at once.
    void ReleaseLease();

    bool Leader() const { return leader_; }
    // Milliseconds until the earliest retry still to come at the last pass
    // falls due (0: it has since); -1 when none or this server does not lead.
    int MsUntilRetry() const;

private:
    using TClock = std::chrono::steady_clock;

    void Report(const std::string& what, const TZrReleased& released);
    // Lost computers and ended tasks, when their round is due.
    void Upkeep(const TZrSystemSettings& settings);

    TZrDaemonDb& db_;
    TZrServerConfig config_;
    bool leader_ = false;
    int opensSeen_ = 0;
    std::optional<TClock::time_point> quietUntil_;
    std::optional<TClock::time_point> upkeepDue_;
    std::optional<TClock::time_point> nextRetry_;
};
