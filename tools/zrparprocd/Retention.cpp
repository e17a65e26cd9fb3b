#include "Retention.h"

#include "DaemonDb.h"
#include "DaemonLog.h"
#include "SystemSettings.h"

#include <QSqlError>
#include <QSqlQuery>

long long ZrPruneEndedTasks(TZrDaemonDb& db, const TZrSystemSettings& settings, int batch, int maxBatches)
{
    if (settings.retention <= 0)
        return 0;
    long long removed = 0;
    for (int i = 0; i < maxBatches; ++i) {
        // The index over ended tasks finds them; a row being changed now is
        // left for the next pass.
        QSqlQuery q = db.Exec("WITH old AS ("
                              "  SELECT id FROM zrpp.tasks WHERE state IN ('finished', 'failed', 'cancelled') "
                              "  AND ended_at < now() - ?::bigint * interval '1 millisecond' "
                              "  ORDER BY ended_at LIMIT ? FOR UPDATE SKIP LOCKED"
                              ") DELETE FROM zrpp.tasks t USING old WHERE t.id = old.id",
                              {settings.retention, batch});
        const int rows = q.numRowsAffected();
        removed += rows > 0 ? rows : 0;
        if (rows < batch)
            break;
    }
    db.Exec("DELETE FROM zrpp.fenced_reports WHERE at < now() - ?::bigint * interval '1 millisecond'",
            {settings.retention});
    return removed;
}

void ZrVacuumTaskTables(TZrDaemonDb& db)
{
    if (!db.IsOpen())
        return;
    QSqlQuery q(db.Db());
    for (const char* sql :
         {"SET statement_timeout = 0", "VACUUM (ANALYZE) zrpp.tasks, zrpp.task_edges", "RESET statement_timeout"}) {
        if (!q.exec(QString::fromLatin1(sql))) {
            ZrDaemonLogWarning("server: cannot vacuum the task tables: " +
                               q.lastError().text().trimmed().toStdString());
            q.exec(QStringLiteral("RESET statement_timeout"));
            return;
        }
    }
}
