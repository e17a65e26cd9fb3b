// The processing database: opening it and refusing a schema version other
// than the one this library works with.
#pragma once

#include "ZrParProcS_export.h"

class QSqlDatabase;
class QString;

// Makes `db` the "QPSQL" connection registered under `connectionName`,
// registering it when there is none, and checks the database's schema version.
//
// A connection that is open (or that Qt can open again with the settings it
// holds) is used as it is: no configuration is read. Otherwise a freshly
// loaded TZrParProcConfigData gives the database name, host, port, user name
// and password (the command line is not consulted), and the connection gets
// libpq's connect time-out: PGCONNECT_TIMEOUT seconds when that environment
// variable holds a positive whole number, else 10.
//
// On return `db` is open and the stored version equals the required one.
// Every failure is thrown as TZrMessage; the connection then stays registered
// and closed (it is never removed):
//   - driver missing: "@void OpenDb(QSqlDatabase &, const QString &): " and
//     the driver's error (db is then invalid);
//   - open() fails: the resource text "global.DbNotOpenedError" alone;
//   - version unreadable or different: "@void CheckDbVer(QSqlDatabase &,
//     const QString &): " and the reason.
// Exceptions other than these from loading the configuration pass unchanged.
// Needs a QCoreApplication for the Qt plugin loader. Texts never carry the
// password.
ZRPARPROCS_EXPORT void OpenDb(QSqlDatabase& db, const QString& connectionName);
