#include "ServerRole.h"

#include "DaemonDb.h"
#include "DaemonLog.h"
#include "Retention.h"
#include "SystemSettings.h"
#include "TaskRelease.h"

#include <QSqlQuery>

#include <algorithm>

namespace {

// The longest time between two rounds of the upkeep (lost computers, ended
// tasks past the retention time), in ms.
constexpr long long kUpkeepMs = 2000;

std::chrono::milliseconds UpkeepInterval(const TZrSystemSettings& settings)
{
    // Lost computers are found within half their time at the latest, as the
    // passes did when they looked every time.
    return std::chrono::milliseconds(std::clamp(settings.lostComputerTime / 2, 10LL, kUpkeepMs));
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
    if (!held)
        nextRetry_.reset();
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
    // The lease is renewed on the heartbeat's tick; the pass's statement
    // checks it again and holds it while it orders.
    if (!leader_)
        return 0;
    Upkeep(settings);
    QSqlQuery q = db_.Exec("SELECT task_id, computer_name, leads, again, failed, retry_in "
                           "FROM zrpp.server_pass(?, ?, ?, ?)",
                           {QString::fromStdString(config_.name), config_.incarnation,
                            static_cast<qlonglong>(config_.startWaitTimeout),
                            static_cast<qlonglong>(std::min<std::uint64_t>(config_.maxStartCount, 1u << 30))});
    if (!q.next() || !q.value(2).toBool()) {
        // The lease passed meanwhile: take it again, or stand by.
        RenewLease();
        return 0;
    }
    Report("starts not reported running within " + std::to_string(config_.startWaitTimeout) + " ms",
           TZrReleased{q.value(3).toInt(), q.value(4).toInt()});
    // Measured on the database's clock, kept on this one's: the two need
    // not agree on the time of day.
    nextRetry_.reset();
    if (!q.value(5).isNull())
        nextRetry_ = TClock::now() + std::chrono::milliseconds(q.value(5).toLongLong());
    int ordered = 0;
    while (q.next())
        ++ordered;
    return ordered;
}

void TZrServerRole::Upkeep(const TZrSystemSettings& settings)
{
    // Connected first, so that a connection made afresh is seen before
    // anything counts as lost.
    db_.Open();
    const auto now = TClock::now();
    if (db_.Opens() != opensSeen_) {
        // After an outage every heartbeat is old: the computers get one
        // lost-computer time to be heard again before any counts as lost.
        if (opensSeen_ != 0) {
            quietUntil_ = now + std::chrono::milliseconds(settings.lostComputerTime);
            ZrDaemonLogInfo("server: connected again; no computer counts as lost for the next " +
                            std::to_string(settings.lostComputerTime) + " ms");
        }
        opensSeen_ = db_.Opens();
    }
    if (upkeepDue_ && now < *upkeepDue_)
        return;
    upkeepDue_ = now + UpkeepInterval(settings);
    if (!quietUntil_ || now >= *quietUntil_) {
        quietUntil_.reset();
        Report("lost computers", ZrReleaseLostComputers(db_));
    }
    const long long pruned = ZrPruneEndedTasks(db_);
    if (pruned > 0)
        ZrDaemonLogInfo("server: removed " + std::to_string(pruned) + " ended task(s) past the retention time");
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
