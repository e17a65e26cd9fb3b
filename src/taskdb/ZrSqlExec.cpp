/*
 * Runs statements on a Qt SQL connection and turns each driver failure into a TZrSqlError that
 * carries the driver text, the SQLSTATE from nativeErrorCode and the server's primary message.
 * ZrSqlExec prepares, binds by position and executes, ZrSqlExecScript sends unprepared text, and
 * TZrSqlTransaction begins in its constructor and rolls back in its destructor unless Commit
 * succeeded.
 */
#include "taskdb/ZrSqlExec.h"

#include "config/ZrQtStr.h"

#include <QSqlDriver>
#include <QSqlError>

TZrSqlError::TZrSqlError(const QSqlError& error)
    : std::runtime_error(QtToZrStr(error.text())), state_(QtToZrStr(error.nativeErrorCode())),
      message_(ZrSqlServerMessage(error))
{
}

std::string ZrSqlServerMessage(const QSqlError& error)
{
    // libpq writes "SEVERITY:  primary" on the first line, then a line per
    // field; the driver appends "(SQLSTATE)".
    const QString text = error.databaseText();
    // With no newline, indexOf gives -1 and left(-1) keeps the whole text.
    QString first = text.left(text.indexOf(QLatin1Char('\n')));
    // "ERROR:  task 12 is done" becomes "task 12 is done"; without the separator the line is kept
    // whole.
    const int severityEnd = first.indexOf(QLatin1String(":  "));
    if (severityEnd >= 0)
        first = first.mid(severityEnd + 3);
    return QtToZrStr(first.trimmed());
}

QSqlQuery ZrSqlExec(QSqlDatabase& db, const char* sql, const QVariantList& values)
{
    QSqlQuery query(db);
    if (!query.prepare(QString::fromUtf8(sql)))
        throw TZrSqlError(query.lastError());
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec())
        throw TZrSqlError(query.lastError());
    return query;
}

void ZrSqlExecScript(QSqlDatabase& db, const char* sql)
{
    // Unprepared, so that the server takes the statements as one string.
    QSqlQuery query(db);
    if (!query.exec(QString::fromUtf8(sql)))
        throw TZrSqlError(query.lastError());
}

TZrSqlTransaction::TZrSqlTransaction(QSqlDatabase& db) : db_(db)
{
    if (!db_.transaction())
        throw TZrSqlError(db_.lastError());
    open_ = true;
}

TZrSqlTransaction::~TZrSqlTransaction()
{
    if (open_)
        db_.rollback();
}

void TZrSqlTransaction::Commit()
{
    if (!db_.commit()) {
        // Saved before the rollback, which could replace the connection's last error.
        const QSqlError error = db_.lastError();
        db_.rollback();
        // Cleared so that the destructor does not roll back a second time.
        open_ = false;
        throw TZrSqlError(error);
    }
    open_ = false;
}
