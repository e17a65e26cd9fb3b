// Qt's database driver warns on every failed attempt to open a connection
// ("QSqlDatabasePrivate::database: unable to open database: ..."): a program
// that retries every few hundred milliseconds through an outage would print
// dozens of them. This filter lets the first of an outage through and counts
// the repeats until the database has been reached again (ZrDbReachedCount).
#pragma once

#include <QtGlobal>

#include <string>

// Installed for its lifetime (one at a time, in main); every other message
// goes on to the handler that was installed before. At its end, and before
// the first warning of a later outage, the number of warnings it held back is
// written to stderr.
class TZrDriverWarningFilter {
public:
    explicit TZrDriverWarningFilter(std::string program);
    ~TZrDriverWarningFilter();
    TZrDriverWarningFilter(const TZrDriverWarningFilter&) = delete;
    TZrDriverWarningFilter& operator=(const TZrDriverWarningFilter&) = delete;

    // Whether `message` comes from Qt's SQL module or its PostgreSQL driver.
    static bool IsDriverWarning(QtMsgType type, const QString& message);

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message);
    static void WriteHeldBack();
};
