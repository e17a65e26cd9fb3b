#include "TaskRelease.h"

#include "DaemonDb.h"
#include "SystemSettings.h"

#include <vector>

namespace {

// One statement for both causes. Places: the attempt limit, the cause
// ('lost' or 'late'), the start time-out, the computer's name (twice; empty:
// every computer), the lost-computer time, the reason's cause, what happened
// and the attempt limit again.
const char kRelease[] = R"sql(
WITH taken AS (
    SELECT t.id, t.computer AS was_on, t.no_retry OR t.attempt >= ?::integer AS final
      FROM zrpp.tasks t LEFT JOIN zrpp.computers c ON c.name = t.computer
     WHERE t.state IN ('starting', 'running')
       AND CASE ?::text
           WHEN 'late' THEN t.state = 'starting'
                            AND t.ordered_at < now() - ?::bigint * interval '1 millisecond'
           ELSE (?::text = '' OR t.computer = ?::text)
                AND (c.id IS NULL OR c.heartbeat IS NULL
                     OR c.heartbeat < now() - ?::bigint * interval '1 millisecond') END
       FOR UPDATE OF t SKIP LOCKED
), released AS (
    UPDATE zrpp.tasks t
       SET state = CASE WHEN taken.final THEN 'failed' ELSE 'ready' END,
           reason = CASE WHEN taken.final
                         THEN format('%s: %s %s (%s)', ?::text, taken.was_on, ?::text,
                                     CASE WHEN t.no_retry THEN 'posted with no retry'
                                          ELSE format('attempt %s of %s', t.attempt, ?::integer) END)
                         ELSE t.reason END,
           computer = CASE WHEN taken.final THEN t.computer END,
           earlier_computers = CASE WHEN taken.final THEN t.earlier_computers
                                    ELSE t.earlier_computers || taken.was_on END,
           ended_at = CASE WHEN taken.final THEN now() END,
           ready_at = CASE WHEN taken.final THEN t.ready_at ELSE now() END,
           progress = CASE WHEN taken.final THEN t.progress ELSE 0 END,
           started_at = CASE WHEN taken.final THEN t.started_at END,
           ordered_at = NULL
      FROM taken
     WHERE t.id = taken.id
    RETURNING t.id, t.state
)
SELECT id, state FROM released
)sql";

} // namespace

TZrReleased ZrReleaseTasks(TZrDaemonDb& db, const TZrSystemSettings& settings, TZrReleaseCause cause,
                           const std::string& computer, long long startWaitTimeout)
{
    const bool lost = cause == TZrReleaseCause::ComputerLost;
    const QString form = lost ? QStringLiteral("lost") : QStringLiteral("late");
    const QString name = QString::fromStdString(computer);
    const QString what = lost ? QStringLiteral("stopped answering")
                              : QStringLiteral("did not report it running within %1 ms").arg(startWaitTimeout);
    const QVariant limit = settings.attemptLimit;
    TZrDaemonTransaction transaction(db);
    QSqlQuery q =
        db.Exec(kRelease, {limit, form, startWaitTimeout, name, name, settings.lostComputerTime,
                           lost ? QStringLiteral("computer lost") : QStringLiteral("start time-out"), what, limit});
    TZrReleased released;
    std::vector<long long> failed;
    while (q.next()) {
        if (q.value(1).toString() == QLatin1String("failed"))
            failed.push_back(q.value(0).toLongLong());
        else
            ++released.again;
    }
    released.failed = static_cast<int>(failed.size());
    if (!failed.empty())
        db.Exec("SELECT zrpp.fail_dependents(?::bigint[], 'failed')", {ZrIdArrayLiteral(failed)});
    transaction.Commit();
    return released;
}
