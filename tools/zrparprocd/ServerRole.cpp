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

bool TZrServerRole::RenewLease(const TZrSystemSettings& settings)
{
    const QString name = QString::fromStdString(config_.name);
    // The term counts the holders: it grows whenever another daemon takes
    // the lease.
    QSqlQuery q = db_.Exec(
        "UPDATE zrpp.leader_lease SET "
        "term = term + CASE WHEN holder = ?::text AND incarnation = ?::bigint THEN 0 ELSE 1 END, "
        "holder = ?::text, incarnation = ?::bigint, expires_at = now() + ?::bigint * interval '1 millisecond' "
        "WHERE holder IS NULL OR expires_at IS NULL OR expires_at < now() "
        "OR (holder = ?::text AND incarnation = ?::bigint) RETURNING term",
        {name, config_.incarnation, name, config_.incarnation, settings.serverLease, name, config_.incarnation});
    const bool held = q.next();
    if (held && !leader_)
        ZrDaemonLogInfo("server: ordering starts now (lease term " + q.value(0).toString().toStdString() + ")");
    else if (!held && leader_)
        ZrDaemonLogWarning("server: the lease went to another server; standing by");
    if (!held)
        computers_.clear();
    leader_ = held;
    return held;
}

void TZrServerRole::ReleaseLease()
{
    if (!leader_)
        return;
    leader_ = false;
    db_.Exec("UPDATE zrpp.leader_lease SET expires_at = NULL WHERE holder = ? AND incarnation = ?",
             {QString::fromStdString(config_.name), config_.incarnation});
}

int TZrServerRole::Pass(const TZrSystemSettings& settings)
{
    if (!RenewLease(settings))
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
        Report("lost computers", ZrReleaseTasks(db_, settings, TZrReleaseCause::ComputerLost, std::string()));
    }
    Report("starts not reported running within " + std::to_string(config_.startWaitTimeout) + " ms",
           ZrReleaseTasks(db_, settings, TZrReleaseCause::StartTimeOut, std::string(), config_.startWaitTimeout));
    const long long pruned = ZrPruneEndedTasks(db_, settings);
    if (pruned > 0)
        ZrDaemonLogInfo("server: removed " + std::to_string(pruned) + " ended task(s) past the retention time");
    removedSinceVacuum_ += pruned;
    if (removedSinceVacuum_ >= kZrVacuumAfterRemoved && pruned < kZrVacuumAfterRemoved) {
        ZrVacuumTaskTables(db_);
        removedSinceVacuum_ = 0;
    }
    LoadComputers(settings);
    return OrderStarts();
}

void TZrServerRole::Report(const std::string& what, const TZrReleased& released)
{
    if (released.again)
        ZrDaemonLogWarning("server: " + what + ": " + std::to_string(released.again) + " task(s) ready to start again");
    if (released.failed)
        ZrDaemonLogWarning("server: " + what + ": " + std::to_string(released.failed) +
                           " task(s) failed (no attempt left, or no retry)");
}

void TZrServerRole::LoadComputers(const TZrSystemSettings& settings)
{
    QSqlQuery q = db_.Exec("SELECT c.id, c.name, c.cores, c.max_tasks, c.zr_version, c.zr_build, c.enabled, "
                           "c.heartbeat IS NOT NULL AND c.heartbeat >= now() - ?::bigint * interval '1 millisecond', "
                           "coalesce(r.running, 0), coalesce(r.starting, '{}') "
                           "FROM zrpp.computers c LEFT JOIN ("
                           "  SELECT computer, count(*) FILTER (WHERE state = 'running') AS running, "
                           "         array_agg(id) FILTER (WHERE state = 'starting') AS starting "
                           "    FROM zrpp.tasks WHERE state IN ('starting', 'running') GROUP BY computer"
                           ") r ON r.computer = c.name "
                           "WHERE c.comp_type = 1",
                           {settings.lostComputerTime});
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
    // start's attempt is counted here; the guard of every later write names
    // it. The lease is checked in the same statement and held shared until it
    // ends: a standby cannot take the lease over in between, so no start is
    // ordered by a server that no longer leads. The computers hear of their
    // starts through the table's trigger.
    QSqlQuery q =
        db_.Exec("WITH lease AS ("
                 "  SELECT 1 FROM zrpp.leader_lease WHERE holder = ? AND incarnation = ? "
                 "  AND expires_at > clock_timestamp() FOR SHARE"
                 "), places AS ("
                 "  SELECT p.n, c.name FROM unnest(?::integer[]) WITH ORDINALITY AS p(computer, n) "
                 "  JOIN zrpp.computers c ON c.id = p.computer"
                 "), locked AS ("
                 "  SELECT id, priority FROM zrpp.tasks WHERE state = 'ready' AND EXISTS (SELECT 1 FROM lease) "
                 "  ORDER BY priority DESC, id LIMIT ? FOR UPDATE SKIP LOCKED"
                 "), next AS ("
                 "  SELECT id, row_number() OVER (ORDER BY priority DESC, id) AS n FROM locked"
                 ") UPDATE zrpp.tasks t SET state = 'starting', computer = places.name, "
                 "attempt = t.attempt + 1, ordered_at = now(), started_at = NULL, progress = 0 "
                 "FROM next JOIN places ON places.n = next.n WHERE t.id = next.id RETURNING t.id, t.computer",
                 {QString::fromStdString(config_.name), config_.incarnation, ZrIdArrayLiteral(places),
                  static_cast<int>(places.size())});
    std::vector<std::pair<unsigned, std::string>> claimed;
    while (q.next())
        claimed.emplace_back(static_cast<unsigned>(q.value(0).toULongLong()), q.value(1).toString().toStdString());
    return claimed;
}
