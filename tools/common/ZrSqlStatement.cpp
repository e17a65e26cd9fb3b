/*
 * Runs statements with bound values and wraps a connection's transaction so that it rolls back
 * unless committed.
 */
#include "ZrSqlStatement.h"

bool ZrExecBound(QSqlQuery& query, const char* sql, const QVariantList& values)
{
    if (!query.prepare(QString::fromUtf8(sql)))
        return false;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    return query.exec();
}

TZrSqlTransaction::~TZrSqlTransaction()
{
    // Rolls back only a transaction that Begin opened and Commit did not end, and only while the
    // connection is open.
    if (open_ && db_.isOpen())
        db_.rollback();
}

bool TZrSqlTransaction::Begin()
{
    open_ = db_.transaction();
    return open_;
}

bool TZrSqlTransaction::Commit(QSqlError& error)
{
    // Cleared before committing, so the destructor never rolls back a second time after a failed
    // commit was handled here.
    open_ = false;
    if (db_.commit())
        return true;
    error = db_.lastError();
    db_.rollback();
    return false;
}
