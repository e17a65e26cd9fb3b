// The task store connection of the calling thread.
#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <string>

#include <ZrMessage.h>

// The database could not be opened (not reached, or the login not let in):
// OpenDb's message. Other failures of ZrTaskStoreConnection (a store of
// another number) are plain TZrMessage.
class TZrTaskStoreNotOpened : public TZrMessage {
public:
    explicit TZrTaskStoreNotOpened(const TZrMessage& message) : TZrMessage(message) {}
};

// The calling thread's own connection (a Qt connection belongs to one
// thread): opened through OpenDb and checked for the store's number on first
// use, then reused. Removed when the thread ends. Throws
// TZrTaskStoreNotOpened when the database cannot be opened, TZrMessage when
// it holds a store of another number.
QSqlDatabase ZrTaskStoreConnection();

// The driver's text of the last failure to open the calling thread's
// connection (never the password); empty when it is open or none failed.
std::string ZrTaskStoreConnectionError();

// After a failed statement: closes the thread's connection when the server no
// longer answers on it, so that the next use opens it afresh.
void ZrTaskStoreConnectionFailed();

// ZrSqlExec for the statements run again and again (posting, state queries):
// on the thread's connection each is prepared once and then only executed,
// one round trip instead of three (prepare, execute, deallocate). The result
// is valid until the same statement runs again. Throws TZrSqlError.
QSqlQuery ZrTaskStoreExec(QSqlDatabase& db, const char* sql, const QVariantList& values = {});
