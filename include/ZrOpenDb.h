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
// and password (the command line is not consulted).
//
// Bounds: a connection this call opens (also one the caller registered and
// left closed) gets, added to the connect options the caller gave it, which
// keep their values:
//   - libpq's connect time-out: PGCONNECT_TIMEOUT seconds when that
//     environment variable holds a positive whole number, else 10;
//   - the server settings statement_timeout and lock_timeout (through libpq's
//     "options", after the caller's or PGOPTIONS): ZR_DB_TIMEOUT seconds when
//     that variable holds a positive whole number, else 10;
//   - TCP keepalives and tcp_user_timeout, so that a peer that is gone is
//     noticed within about ZR_DB_TIMEOUT seconds.
// No thread is started. The bounds stay on the connection; a program that
// runs longer statements of its own lifts them on it, for example with
// "SET statement_timeout = 0" (or SET LOCAL inside a transaction).
//
// On return `db` is open and the stored version equals the required one.
// Every failure is thrown as TZrMessage; the connection then stays registered
// and closed (it is never removed):
//   - driver missing: "@void OpenDb(QSqlDatabase &, const QString &): " and
//     the driver's error (db is then invalid);
//   - open() fails: the resource text "global.DbNotOpenedError" alone (the
//     driver's reason stays in db.lastError(); "timeout expired" when the
//     connect time-out passed);
//   - version unreadable or different: "@void CheckDbVer(QSqlDatabase &,
//     const QString &): " and the reason (the server's "canceling statement
//     due to lock timeout" or "... statement timeout" when a bound passed).
// Exceptions other than these from loading the configuration pass unchanged.
// Needs a QCoreApplication for the Qt plugin loader. Texts never carry the
// password.
ZRPARPROCS_EXPORT void OpenDb(QSqlDatabase& db, const QString& connectionName);

// How many times in this process OpenDb has returned with the database open
// and of the right version: it grows whenever the database is reached, so a
// program that sees it unchanged since a failure knows that the database has
// not been reached since. Any thread may read it.
ZRPARPROCS_EXPORT unsigned long long ZrDbReachedCount() noexcept;
