#include "ComputerPresence.h"

#include "DaemonDb.h"
#include "SystemSettings.h"

#include <ZrParProcCompInfo.h>
#include <ZrTextEscape.h>

#include <QRandomGenerator>

namespace {

// The computer type of a daemon that runs the server role only.
constexpr int kServerOnly = 0;

} // namespace

TZrComputerPresence::TZrComputerPresence(TZrDaemonDb& db, TZrComputerFacts facts)
    : db_(db), facts_(std::move(facts)),
      incarnation_(static_cast<long long>(QRandomGenerator::system()->generate64() >> 1))
{
}

bool TZrComputerPresence::Register(const TZrSystemSettings& settings, std::string& reason)
{
    // Taken only from a daemon that is gone: no heartbeat, or one older than
    // the lost-computer time. What an earlier run of this computer left
    // behind is released in the same call, while the name still counts as
    // lost.
    QSqlQuery q =
        db_.Exec("SELECT computer_id, heartbeat_age, existing_type FROM zrpp.computer_register(?, ?, ?, ?, ?, ?)",
                 {QString::fromStdString(facts_.name), facts_.client ? int{ctClient} : kServerOnly, facts_.cores,
                  facts_.maxTasks, QString::fromStdString(facts_.suiteVersion), incarnation_});
    if (!q.next())
        throw TZrDaemonDbError("the registration of this computer gave no answer");
    if (!q.value(0).isNull()) {
        id_ = q.value(0).toInt();
        return true;
    }
    const std::string age = q.value(1).isNull() ? std::string("?") : q.value(1).toString().toStdString();
    reason = std::string(q.value(2).toInt() == ctMonitor ? "a zrparproc-monitor" : "another zrparprocd") + " named " +
             ZrEscapeText(facts_.name) + " is running (its last heartbeat was " + age +
             " ms ago); a computer counts as gone after " + std::to_string(settings.lostComputerTime) +
             " ms without one";
    return false;
}

bool TZrComputerPresence::Heartbeat(const TZrSystemSettings* enforced)
{
    const QString name = QString::fromStdString(facts_.name);
    QSqlQuery q = enforced ? db_.Exec("SELECT zrpp.computer_heartbeat(?, ?, ?, ?)",
                                      {name, incarnation_, enforced->runLease, enforced->stopGraceTime})
                           : db_.Exec("SELECT zrpp.computer_heartbeat(?, ?)", {name, incarnation_});
    return q.next() && q.value(0).toBool();
}

void TZrComputerPresence::Unregister()
{
    db_.Exec("SELECT zrpp.computer_unregister(?, ?)", {QString::fromStdString(facts_.name), incarnation_});
}
