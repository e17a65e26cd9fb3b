/*
 * Calls zrpp.release_lost_computers and reads its single row of counts; when the function returns
 * no row, both counts stay zero.
 */
#include "TaskRelease.h"

#include "DaemonDb.h"

namespace {

TZrReleased Released(QSqlQuery& q)
{
    TZrReleased released;
    if (q.next()) {
        released.again = q.value(0).toInt();
        released.failed = q.value(1).toInt();
    }
    return released;
}

} // namespace

TZrReleased ZrReleaseLostComputers(TZrDaemonDb& db)
{
    QSqlQuery q = db.Exec("SELECT again, failed FROM zrpp.release_lost_computers()");
    return Released(q);
}
