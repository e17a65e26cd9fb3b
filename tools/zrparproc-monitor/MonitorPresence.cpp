#include "MonitorPresence.h"

#include "MonitorDb.h"

#include <ZrParProcCompInfo.h>

#include <QRandomGenerator>
#include <QThread>

TZrMonitorPresence::TZrMonitorPresence(TZrMonitorDb& db, std::string name, std::string version)
    : db_(db), name_(std::move(name)), version_(std::move(version)),
      incarnation_(static_cast<long long>(QRandomGenerator::system()->generate64() >> 1))
{
}

TZrMonitorPresence::TResult TZrMonitorPresence::Beat(std::string& reason)
{
    if (registered_) {
        QSqlQuery q = db_.Exec("UPDATE zrpp.computers SET heartbeat = now() WHERE name = ? AND incarnation = ? "
                               "RETURNING id",
                               {QString::fromStdString(name_), incarnation_});
        if (q.next())
            return TResult::Registered;
        registered_ = false;
    }
    return Register(reason);
}

TZrMonitorPresence::TResult TZrMonitorPresence::Register(std::string& reason)
{
    // Taken over only from a monitor that is gone: a client's row keeps its
    // name, so that the server still sees what that client left running.
    QSqlQuery q = db_.Exec(
        "WITH s AS (SELECT coalesce((SELECT value FROM zrpp.system_settings WHERE key = 'lost_computer_time'), "
        "15000) AS lost, coalesce((SELECT value FROM zrpp.system_settings WHERE key = 'heartbeat_interval'), 2000) "
        "AS beat), "
        "r AS (INSERT INTO zrpp.computers AS c (name, comp_type, cores, max_tasks, zr_version, heartbeat, "
        "incarnation) VALUES (?, ?, ?, 0, ?, now(), ?) "
        "ON CONFLICT (name) DO UPDATE SET comp_type = excluded.comp_type, cores = excluded.cores, max_tasks = 0, "
        "zr_version = excluded.zr_version, heartbeat = now(), incarnation = excluded.incarnation "
        "WHERE c.comp_type = excluded.comp_type AND (c.heartbeat IS NULL OR c.heartbeat < now() - "
        "(SELECT lost FROM s) * interval '1 millisecond') RETURNING id) "
        "SELECT (SELECT count(*) FROM r), s.beat, s.lost, "
        "(SELECT comp_type FROM zrpp.computers WHERE name = ?) FROM s",
        {QString::fromStdString(name_), static_cast<int>(ctMonitor), QThread::idealThreadCount(),
         QString::fromStdString(version_), incarnation_, QString::fromStdString(name_)});
    if (!q.next())
        throw TZrMonitorDbError("the registration gave no answer");
    interval_ = std::chrono::milliseconds(q.value(1).toLongLong());
    if (q.value(0).toInt() == 1) {
        registered_ = true;
        return TResult::Registered;
    }
    reason = q.value(3).toInt() == ctMonitor
                 ? "another monitor named \"" + name_ + "\" is running (a computer counts as gone after " +
                       q.value(2).toString().toStdString() + " ms without a heartbeat); give --name"
                 : "the name \"" + name_ + "\" belongs to a computer that is not a monitor; give --name";
    return TResult::NameInUse;
}

void TZrMonitorPresence::Unregister()
{
    if (!registered_)
        return;
    try {
        db_.Exec("UPDATE zrpp.computers SET heartbeat = NULL WHERE name = ? AND incarnation = ?",
                 {QString::fromStdString(name_), incarnation_});
    } catch (const TZrMonitorDbError&) {
    }
    registered_ = false;
}
