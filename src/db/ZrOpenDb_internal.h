// The schema version check behind OpenDb.
#pragma once

class QSqlDatabase;
class QString;

// The schema version this library works with; compared byte for byte.
inline constexpr char kZrRequiredDbVersion[] = "3509f09b34a939ce22f3738b17d50c9dc7ddf18e03de2dd755d268b936905edc";

// Returns when the version stored in the open database `db` equals
// kZrRequiredDbVersion. Otherwise throws TZrMessage
// "@void CheckDbVer(QSqlDatabase &, const QString &): " followed by the reason
// GetDbVersion gave, or by "Database version mismatch\nDatabase version: <stored>
// \nVersion required: <required>". Other exceptions pass unchanged.
void CheckDbVer(QSqlDatabase& db, const QString& catalog);

// The libpq connect time-out in seconds for a connection OpenDb opens:
// PGCONNECT_TIMEOUT when it holds a positive whole number, else 10.
int ZrDbConnectTimeout();

// The bound in seconds of OpenDb's own statements and lock waits, and the
// measure of its TCP keepalive and user time-out: ZR_DB_TIMEOUT when it holds
// a positive whole number (at most INT_MAX / 1000), else 10.
int ZrDbTimeout();
