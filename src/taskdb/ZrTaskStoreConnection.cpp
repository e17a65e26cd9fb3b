/*
 * Keeps one named connection per thread in a thread_local record, opened through
 * ZrTaskStoreOpenDb, checked with ZrTaskStoreCheck and then reused while it stays open and
 * checked. ZrTaskStoreExec caches prepared queries by SQL text on that connection. After a
 * failure, ZrTaskStoreConnectionFailed probes the server and, if it no longer answers, closes the
 * connection and drops the cache so that the next ZrTaskStoreConnection reopens it.
 */
#include "taskdb/ZrTaskStoreConnection.h"

#include "ZrParProcTaskStore.h"
#include "module/ZrModule_Initializer.h"
#include "taskdb/ZrSqlExec.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <atomic>
#include <map>
#include <string>

namespace {

// Gives each thread's connection a distinct name, such as "ZrParProcTaskStore-1" for the first
// thread to ask.
std::atomic<unsigned> ConnectionCount{0};

struct TThreadConnection {
    QString name;
    bool checked = false; // the store's number was found right
    // Statements prepared on the open connection; they go with it.
    std::map<std::string, QSqlQuery> prepared;

    ~TThreadConnection()
    {
        // The queries are destroyed first, while the connection they were prepared on still
        // exists.
        prepared.clear();
        if (name.isEmpty())
            return;
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
};

thread_local TThreadConnection ThreadConnection;

} // namespace

QSqlDatabase ZrTaskStoreConnection()
{
    TThreadConnection& own = ThreadConnection;
    if (own.name.isEmpty())
        own.name = QStringLiteral("ZrParProcTaskStore-%1").arg(++ConnectionCount);
    QSqlDatabase db = QSqlDatabase::database(own.name, false);
    if (own.checked && db.isOpen())
        return db;
    // A reopened session no longer holds the old prepared statements, and the check must pass
    // again.
    own.checked = false;
    own.prepared.clear();
    try {
        ZrTaskStoreOpenDb(db, own.name);
    } catch (const TZrMessage& m) {
        // OpenDb's open failure is its resource text alone.
        if (m.str() == TZrMessage(ZrResString("global.DbNotOpenedError")).str())
            throw TZrTaskStoreNotOpened(m);
        throw;
    }
    try {
        ZrTaskStoreCheck(db);
    } catch (...) {
        // Closed so that a store failing the check is opened and checked again next time, not
        // reused.
        db.close();
        throw;
    }
    own.checked = true;
    return db;
}

std::string ZrTaskStoreConnectionError()
{
    const TThreadConnection& own = ThreadConnection;
    if (own.name.isEmpty() || !QSqlDatabase::contains(own.name))
        return std::string();
    const QSqlDatabase db = QSqlDatabase::database(own.name, false);
    if (db.isOpen())
        return std::string();
    return db.lastError().text().simplified().toStdString();
}

void ZrTaskStoreConnectionFailed()
{
    TThreadConnection& own = ThreadConnection;
    if (own.name.isEmpty())
        return;
    QSqlDatabase db = QSqlDatabase::database(own.name, false);
    if (!db.isOpen())
        return;
    QSqlQuery probe(db);
    // A failing probe means the session is gone; a healthy one keeps its cache.
    if (!probe.exec(QStringLiteral("SELECT 1"))) {
        own.prepared.clear();
        db.close();
        own.checked = false;
    }
}

QSqlQuery ZrTaskStoreExec(QSqlDatabase& db, const char* sql, const QVariantList& values)
{
    TThreadConnection& own = ThreadConnection;
    // Other connections get no cache and are prepared on every call.
    if (own.name.isEmpty() || db.connectionName() != own.name)
        return ZrSqlExec(db, sql, values);
    // Keyed by the SQL text, so each distinct statement is prepared once per connection.
    auto found = own.prepared.find(sql);
    if (found == own.prepared.end()) {
        QSqlQuery query(db);
        if (!query.prepare(QString::fromUtf8(sql)))
            throw TZrSqlError(query.lastError());
        found = own.prepared.emplace(sql, query).first;
    }
    QSqlQuery& query = found->second;
    // Values are bound by position afresh on each run, replacing the previous call's values.
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec())
        throw TZrSqlError(query.lastError());
    return query;
}
