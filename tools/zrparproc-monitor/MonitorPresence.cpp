/*
 * Keeps the monitor's own computer row in the processing database. Beat is called again and again:
 * on the first call, or once a heartbeat is refused, it registers afresh, and otherwise it sends a
 * heartbeat. Unregister clears the row at a stop. Registration, heartbeats and unregistration all
 * pass name_ together with incarnation_, a random number drawn once for each object.
 */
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
        QSqlQuery q = db_.Exec("SELECT zrpp.computer_heartbeat(?, ?)", {QString::fromStdString(name_), incarnation_});
        // When no row comes back or the answer is false, the registration no longer holds. The
        // flag drops, and the same call goes on to register again.
        if (q.next() && q.value(0).toBool())
            return TResult::Registered;
        registered_ = false;
    }
    return Register(reason);
}

TZrMonitorPresence::TResult TZrMonitorPresence::Register(std::string& reason)
{
    // The task store takes a name over only from a monitor that is gone: a
    // client's row keeps its name, so that the server still sees what that
    // client left running.
    QSqlQuery q = db_.Exec("SELECT r.computer_id, r.existing_type, "
                           "coalesce((SELECT value FROM zrpp.settings WHERE key = 'heartbeat_interval'), 2000), "
                           "coalesce((SELECT value FROM zrpp.settings WHERE key = 'lost_computer_time'), 15000) "
                           "FROM zrpp.computer_register(?, ?, ?, 0, ?, ?) r",
                           {QString::fromStdString(name_), static_cast<int>(ctMonitor), QThread::idealThreadCount(),
                            QString::fromStdString(version_), incarnation_});
    if (!q.next())
        throw TZrMonitorDbError("the registration gave no answer");
    // This is read on every registration, refused ones too; the query falls back to 2000 ms when
    // the setting is absent.
    interval_ = std::chrono::milliseconds(q.value(2).toLongLong());
    // A null computer_id means the name is held by another computer; existing_type then tells
    // which kind holds it.
    if (!q.value(0).isNull()) {
        registered_ = true;
        return TResult::Registered;
    }
    reason = q.value(1).toInt() == ctMonitor
                 ? "another monitor named \"" + name_ + "\" is running (a computer counts as gone after " +
                       q.value(3).toString().toStdString() + " ms without a heartbeat); give --name"
                 : "the name \"" + name_ + "\" belongs to a computer that is not a monitor; give --name";
    return TResult::NameInUse;
}

void TZrMonitorPresence::Unregister()
{
    if (!registered_)
        return;
    // Errors are swallowed so that a stop still completes when the database is gone; registered_
    // is cleared either way.
    try {
        db_.Exec("SELECT zrpp.computer_unregister(?, ?)", {QString::fromStdString(name_), incarnation_});
    } catch (const TZrMonitorDbError&) {
    }
    registered_ = false;
}
