// The server role: orders the starts of ready tasks onto the computers.
//
// Every statement is a call of the task store's server functions: the login
// needs the server kind and a binding to this daemon's name.
//
// At most one server orders at a time: the one holding the lease
// (zrpp.lease_renew), renewed at every pass; a standby takes the lease over
// once it has expired. Each pass of the leader:
//   - releases the tasks of lost computers and the starts that were not
//     reported running within task_start_wait_timeout (TaskRelease.h: the
//     attempt counts); after its own connection was made afresh it first
//     waits one lost-computer time, so that an outage of the database
//     loses nobody;
//   - removes ended tasks past the retention time (ZrPruneEndedTasks);
//   - sets each computer record's running count from the database, frees the
//     starts that are now running or gone, and adopts starts it did not order
//     (another server's, before a take-over);
//   - orders ready tasks, by priority then ID, onto connected (fresh
//     heartbeat) and enabled computers in turn, each start claimed with
//     FOR UPDATE SKIP LOCKED in the statement that checks the lease, as many
//     as CanStartNewTask allows (the free places) and at most
//     task_max_start_count per computer (0: no limit), many starts in one
//     statement;
//   - asks when the earliest retry of a failed run is due: the next pass is
//     due then at the latest (MsUntilRetry), so that no task is polled.
#pragma once

#include <ZrParProcCompInfo.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
    // A pass as described above; does nothing unless the lease is held.
    // Returns how many starts it ordered. Throws TZrDaemonDbError.
    int Pass(const TZrSystemSettings& settings);
    // Gives the lease up, so that a standby takes over at once.
    void ReleaseLease();

    bool Leader() const { return leader_; }
    // Milliseconds until the earliest retry still to come at the last pass
    // falls due (0: it has since); -1 when none or this server does not lead.
    int MsUntilRetry() const;

private:
    struct TComputer {
        TZrParProcCompInfo info;
        std::set<unsigned> starting; // the starts counted in info
        bool connected = false;
    };

    using TClock = std::chrono::steady_clock;

    void Report(const std::string& what, const TZrReleased& released);
    void LoadComputers();
    int OrderStarts();
    // Claims one ready task for each of `places` (computer IDs, in order);
    // returns the tasks claimed with their computers' names.
    std::vector<std::pair<unsigned, std::string>> Claim(const std::vector<unsigned>& places);
    void ReadNextRetry();

    TZrDaemonDb& db_;
    TZrServerConfig config_;
    bool leader_ = false;
    std::map<std::string, TComputer> computers_;
    int opensSeen_ = 0;
    std::optional<TClock::time_point> quietUntil_;
    std::optional<TClock::time_point> nextRetry_;
};
