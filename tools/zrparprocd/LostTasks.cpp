/*
 * Moves the tasks of lost computers back to ready, or to failed once a running task has used its
 * attempts, in one transaction. The statement returns each released row, and the failed ones then
 * fail their dependents.
 */
#include "LostTasks.h"

#include "DaemonDb.h"
#include "SystemSettings.h"

#include <vector>

namespace {

// One statement for both forms; the first place selects the form: a
// computer's name releases that computer's tasks, an empty one those of
// every lost computer. Rows another transaction holds are left for the next
// pass.
const char kRelease[] = R"sql(
WITH lost AS (
    SELECT t.id
      FROM zrpp.tasks t LEFT JOIN zrpp.computers c ON c.name = t.computer
     WHERE t.state IN ('starting', 'running')
       AND CASE WHEN ?::text <> '' THEN t.computer = ?::text
                ELSE c.id IS NULL OR c.heartbeat IS NULL OR c.heartbeat < now() - ?::bigint * interval '1 millisecond' END
       FOR UPDATE OF t SKIP LOCKED
), released AS (
    UPDATE zrpp.tasks t
       SET state = CASE WHEN t.state = 'running' AND t.attempt >= ?::integer THEN 'failed' ELSE 'ready' END,
           reason = CASE WHEN t.state = 'running' AND t.attempt >= ?::integer
                         THEN format('computer %s was lost while it ran the task (attempt %s of %s)',
                                     t.computer, t.attempt, ?::integer)
                         ELSE t.reason END,
           attempt = CASE WHEN t.state = 'starting' THEN greatest(t.attempt - 1, 0) ELSE t.attempt END,
           computer = CASE WHEN t.state = 'running' AND t.attempt >= ?::integer THEN t.computer END,
           ended_at = CASE WHEN t.state = 'running' AND t.attempt >= ?::integer THEN now() END,
           ready_at = CASE WHEN t.state = 'running' AND t.attempt >= ?::integer THEN t.ready_at ELSE now() END,
           progress = CASE WHEN t.state = 'running' AND t.attempt >= ?::integer THEN t.progress ELSE 0 END,
           started_at = CASE WHEN t.state = 'running' AND t.attempt >= ?::integer THEN t.started_at END,
           ordered_at = NULL
      FROM lost
     WHERE t.id = lost.id
    RETURNING t.id, t.state
)
SELECT id, state FROM released
)sql";

} // namespace

int ZrReleaseLostTasks(TZrDaemonDb& db, const TZrSystemSettings& settings, const std::string& computer)
{
    const QString name = QString::fromStdString(computer);
    const QVariant limit = settings.attemptLimit;
    TZrDaemonTransaction transaction(db);
    // The placeholders are filled in order: the name twice for the CASE, the lost-computer time,
    // then the attempt limit once for each of its eight uses.
    QSqlQuery q = db.Exec(
        kRelease, {name, name, settings.lostComputerTime, limit, limit, limit, limit, limit, limit, limit, limit});
    int released = 0;
    // With a limit of 3, a running task on attempt 3 fails and is collected here, while one on
    // attempt 2 goes back to ready. A starting task on attempt 1 goes back to ready at attempt 0
    // and is never collected.
    std::vector<long long> failed;
    while (q.next()) {
        ++released;
        if (q.value(1).toString() == QLatin1String("failed"))
            failed.push_back(q.value(0).toLongLong());
    }
    // Runs before Commit, inside the same transaction as the release, and only when at least one
    // task failed.
    if (!failed.empty())
        db.Exec("SELECT zrpp.fail_dependents(?::bigint[], 'failed')", {ZrDaemonIdArray(failed)});
    transaction.Commit();
    return released;
}
