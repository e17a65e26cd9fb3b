/*
 * Runs one call of zrpp.prune_ended and returns its count, or 0 when no row comes back.
 */
#include "Retention.h"

#include "DaemonDb.h"

long long ZrPruneEndedTasks(TZrDaemonDb& db, int batch, int maxBatches)
{
    QSqlQuery q = db.Exec("SELECT zrpp.prune_ended(?, ?)", {batch, maxBatches});
    return q.next() ? q.value(0).toLongLong() : 0;
}
