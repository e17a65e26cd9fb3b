#include "ComputerPresence.h"

#include "DaemonDb.h"
#include "SystemSettings.h"
#include "TaskRelease.h"

#include <QRandomGenerator>

TZrComputerPresence::TZrComputerPresence(TZrDaemonDb& db, TZrComputerFacts facts)
    : db_(db), facts_(std::move(facts)),
      incarnation_(static_cast<long long>(QRandomGenerator::system()->generate64() >> 1))
{
}

bool TZrComputerPresence::Register(const TZrSystemSettings& settings, std::string& reason)
{
    const QString name = QString::fromStdString(facts_.name);
    // What an earlier run of this computer left behind has no worker now.
    // Released before the row is taken, while the name still counts as lost,
    // so that no start a server orders onto the new row is taken back; a
    // daemon of the name that is alive keeps its tasks.
    ZrReleaseTasks(db_, settings, TZrReleaseCause::ComputerLost, facts_.name);
    {
        TZrDaemonTransaction transaction(db_);
        // Taken only from a daemon that is gone: no heartbeat, or one older
        // than the lost-computer time.
        QSqlQuery q = db_.Exec(
            "INSERT INTO zrpp.computers AS c (name, comp_type, cores, max_tasks, zr_version, heartbeat, incarnation) "
            "VALUES (?, ?, ?, ?, ?, now(), ?) "
            "ON CONFLICT (name) DO UPDATE SET comp_type = excluded.comp_type, cores = excluded.cores, "
            "max_tasks = excluded.max_tasks, zr_version = excluded.zr_version, heartbeat = now(), "
            "incarnation = excluded.incarnation "
            "WHERE c.heartbeat IS NULL OR c.heartbeat < now() - ?::bigint * interval '1 millisecond' "
            "RETURNING id",
            {name, facts_.client ? 1 : 0, facts_.cores, facts_.maxTasks, QString::fromStdString(facts_.suiteVersion),
             incarnation_, settings.lostComputerTime});
        if (!q.next()) {
            QSqlQuery age =
                db_.Exec("SELECT (extract(epoch FROM now() - heartbeat) * 1000)::bigint FROM zrpp.computers "
                         "WHERE name = ?",
                         {name});
            reason = "another zrparprocd named " + facts_.name + " is running (its last heartbeat was " +
                     (age.next() ? age.value(0).toString().toStdString() : std::string("?")) +
                     " ms ago); a computer counts as gone after " + std::to_string(settings.lostComputerTime) +
                     " ms without one";
            return false;
        }
        id_ = q.value(0).toInt();
        transaction.Commit();
    }
    return true;
}

bool TZrComputerPresence::Heartbeat()
{
    QSqlQuery q =
        db_.Exec("UPDATE zrpp.computers SET heartbeat = now() WHERE name = ? AND incarnation = ? RETURNING id",
                 {QString::fromStdString(facts_.name), incarnation_});
    return q.next();
}

void TZrComputerPresence::Unregister()
{
    db_.Exec("UPDATE zrpp.computers SET heartbeat = NULL WHERE name = ? AND incarnation = ?",
             {QString::fromStdString(facts_.name), incarnation_});
}
