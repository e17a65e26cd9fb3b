#include "ServerRole.h"

#include "DaemonDb.h"
#include "DaemonLog.h"
#include "Retention.h"
#include "SystemSettings.h"
#include "TaskRelease.h"

#include <QSqlQuery>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace {

// The most starts claimed in one statement.
constexpr std::size_t kClaimBatch = 1000;

// The elements of a PostgreSQL integer array's text ("{3,7}").
std::set<unsigned> IdsOf(const QString& array)
{
    std::set<unsigned> ids;
    const QString inner = array.mid(1, array.size() - 2);
    for (const QString& part : inner.split(QLatin1Char(','), Qt::SkipEmptyParts))
        ids.insert(part.toUInt());
    return ids;
}

} // namespace

TZrServerRole::TZrServerRole(TZrDaemonDb& db, TZrServerConfig config) : db_(db), config_(std::move(config)) {}

bool TZrServerRole::RenewLease()
{
    // The term counts the holders: it grows whenever another daemon takes
    // the lease. No term: another server holds it.
    QSqlQuery q =
        db_.Exec("SELECT zrpp.lease_renew(?, ?)", {QString::fromStdString(config_.name), config_.incarnation});
    const bool held = q.next() && !q.value(0).isNull();
    if (held && !leader_)
        ZrDaemonLogInfo("server: ordering starts now (lease term " + q.value(0).toString().toStdString() + ")");
    else if (!held && leader_)
        ZrDaemonLogWarning("server: the lease went to another server; standing by");
    if (!held) {
        computers_.clear();
        nextRetry_.reset();
    }
    leader_ = held;
    return held;
}

void TZrServerRole::ReleaseLease()
{
    if (!leader_)
        return;
    leader_ = false;
    db_.Exec("SELECT zrpp.lease_release(?, ?)", {QString::fromStdString(config_.name), config_.incarnation});
}

int TZrServerRole::Pass(const TZrSystemSettings& settings)
{
    if (!RenewLease())
        return 0;
    if (db_.Opens() != opensSeen_) {
        // After an outage every heartbeat is old: the computers get one
        // lost-computer time to be heard again before any counts as lost.
        if (opensSeen_ != 0) {
            quietUntil_ = TClock::now() + std::chrono::milliseconds(settings.lostComputerTime);
            ZrDaemonLogInfo("server: connected again; no computer counts as lost for the next " +
                            std::to_string(settings.lostComputerTime) + " ms");
        }
        opensSeen_ = db_.Opens();
    }
    if (!quietUntil_ || TClock::now() >= *quietUntil_) {
        quietUntil_.reset();
        Report("lost computers", ZrReleaseLostComputers(db_));
    }
    Report("starts not reported running within " + std::to_string(config_.startWaitTimeout) + " ms",
           ZrReleaseLateStarts(db_, config_.startWaitTimeout));
    const long long pruned = ZrPruneEndedTasks(db_);
    if (pruned > 0)
        ZrDaemonLogInfo("server: removed " + std::to_string(pruned) + " ended task(s) past the retention time");
    LoadComputers();
    const int ordered = OrderStarts();
    ReadNextRetry();
    return ordered;
}

void TZrServerRole::ReadNextRetry()
{
    // Measured on the database's clock, kept on this one's: the two need
    // not agree on the time of day.
    QSqlQuery q = db_.Exec("SELECT zrpp.next_retry_in()");
    nextRetry_.reset();
    if (q.next() && !q.value(0).isNull())
        nextRetry_ = TClock::now() + std::chrono::milliseconds(q.value(0).toLongLong());
}

int TZrServerRole::MsUntilRetry() const
{
    if (!leader_ || !nextRetry_)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*nextRetry_ - TClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

void TZrServerRole::Report(const std::string& what, const TZrReleased& released)
{
    if (released.again)
        ZrDaemonLogWarning("server: " + what + ": " + std::to_string(released.again) + " task(s) ready to start again");
    if (released.failed)
        ZrDaemonLogWarning("server: " + what + ": " + std::to_string(released.failed) +
                           " task(s) failed (no attempt left, or no retry)");
}

void TZrServerRole::LoadComputers()
{
    // The client computers: connected on the database's clock, their running
    // count and their starts not yet running.
    QSqlQuery q = db_.Exec("SELECT computer_id, name, cores, max_tasks, zr_version, zr_build, enabled, connected, "
                           "running, starting FROM zrpp.computer_loads()");
    std::set<std::string> seen;
    while (q.next()) {
        const std::string name = q.value(1).toString().toStdString();
        seen.insert(name);
        TComputer& computer = computers_[name];
        TZrParProcCompInfo& info = computer.info;
        info.SetID(q.value(0).toUInt());
        info.SetCompType(ctClient);
        info.SetCompName(name);
        info.SetCoreNum(q.value(2).toInt());
        info.SetMaxParTasks(q.value(3).toInt());
        info.SetZrVer(q.value(4).toString().toStdString());
        info.SetZrBuild(q.value(5).toInt());
        info.SetActive(q.value(6).toBool());
        computer.connected = q.value(7).toBool();
        info.SetConnected(computer.connected);
        // Set outright each pass, never counted up and down.
        info.SetCurTasks(q.value(8).toInt());

        const std::set<unsigned> starting = IdsOf(q.value(9).toString());
        for (auto it = computer.starting.begin(); it != computer.starting.end();) {
            if (starting.count(*it)) {
                ++it;
                continue;
            }
            // Running now (counted above), or handed back or gone.
            info.FreeTaskBeingStarted(*it);
            it = computer.starting.erase(it);
        }
        for (const unsigned id : starting)
            if (computer.starting.insert(id).second)
                info.AddTaskBeingStarted(id, config_.startWaitTimeout);
    }
    for (auto it = computers_.begin(); it != computers_.end();)
        it = seen.count(it->first) ? std::next(it) : computers_.erase(it);
}

int TZrServerRole::OrderStarts()
{
    // Each computer's share: the places CanStartNewTask would grant one by one.
    // The starts this server counts in the record are the ones it knows of
    // (one that expired in the record only makes the share smaller, never
    // larger); at most task_max_start_count per pass.
    struct TShare {
        TComputer* computer;
        std::uint64_t left;
    };
    std::vector<TShare> shares;
    for (auto& [name, computer] : computers_) {
        if (!computer.connected || !computer.info.GetActive() || !computer.info.CanStartNewTask())
            continue;
        const std::uint64_t max = computer.info.GetMaxParTasks();
        const std::uint64_t busy = std::uint64_t{computer.info.GetCurTasks()} + computer.starting.size();
        std::uint64_t free = busy < max ? max - busy : 0;
        if (config_.maxStartCount != 0)
            free = std::min(free, config_.maxStartCount);
        if (free > 0)
            shares.push_back({&computer, free});
    }

    // One start per computer in turn, so that the work spreads; the places go
    // to the ready tasks in their order, many in one statement.
    int total = 0;
    std::size_t turn = 0;
    std::size_t open = shares.size();
    while (open > 0) {
        std::vector<unsigned> places;
        while (open > 0 && places.size() < kClaimBatch) {
            TShare& share = shares[turn++ % shares.size()];
            if (share.left == 0)
                continue;
            places.push_back(share.computer->info.GetID());
            if (--share.left == 0)
                --open;
        }
        const std::vector<std::pair<unsigned, std::string>> claimed = Claim(places);
        for (const auto& [id, name] : claimed) {
            const auto found = computers_.find(name);
            if (found == computers_.end())
                continue;
            found->second.info.AddTaskBeingStarted(id, config_.startWaitTimeout);
            found->second.starting.insert(id);
            ++total;
        }
        if (claimed.size() < places.size())
            break; // nothing more is ready
    }
    return total;
}

std::vector<std::pair<unsigned, std::string>> TZrServerRole::Claim(const std::vector<unsigned>& places)
{
    // The n-th ready task (by priority, then ID) takes the n-th place. Each
    // start's attempt is counted there; the guard of every later write names
    // it. The function checks the lease in the same statement and holds it
    // shared until it ends: a standby cannot take the lease over in between,
    // so no start is ordered by a server that no longer leads. The computers
    // hear of their starts through the table's trigger.
    QSqlQuery q = db_.Exec("SELECT task_id, computer_name FROM zrpp.claim_starts(?, ?, ?::integer[])",
                           {QString::fromStdString(config_.name), config_.incarnation, ZrIdArrayLiteral(places)});
    std::vector<std::pair<unsigned, std::string>> claimed;
    while (q.next())
        claimed.emplace_back(static_cast<unsigned>(q.value(0).toULongLong()), q.value(1).toString().toStdString());
    return claimed;
}
