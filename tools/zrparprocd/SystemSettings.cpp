/*
 * Copies the known keys of zrpp.settings into the matching fields through a table of key names and
 * field pointers; rows with other keys are ignored.
 */
#include "SystemSettings.h"

#include "DaemonDb.h"

void TZrSystemSettings::Read(TZrDaemonDb& db)
{
    QSqlQuery q = db.Exec("SELECT key, value FROM zrpp.settings");
    const struct {
        const char* key;
        long long* value;
    } known[] = {{"heartbeat_interval", &heartbeatInterval},
                 {"lost_computer_time", &lostComputerTime},
                 {"run_lease", &runLease},
                 {"server_lease", &serverLease},
                 {"stop_grace_time", &stopGraceTime}};
    // If a key appears twice, the last row read wins.
    while (q.next())
        for (const auto& k : known)
            if (q.value(0).toString() == QLatin1String(k.key))
                *k.value = q.value(1).toLongLong();
}
