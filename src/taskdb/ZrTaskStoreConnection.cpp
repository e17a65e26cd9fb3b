#include "taskdb/ZrTaskStoreConnection.h"

#include "ZrOpenDb.h"
#include "ZrParProcTaskStore.h"

#include <QSqlQuery>
#include <QString>

#include <atomic>

namespace {

std::atomic<unsigned> ConnectionCount{0};

struct TThreadConnection {
    QString name;
    bool checked = false; // the store's number was found right

    ~TThreadConnection()
    {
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
    own.checked = false;
    OpenDb(db, own.name);
    try {
        ZrTaskStoreCheck(db);
    } catch (...) {
        db.close();
        throw;
    }
    own.checked = true;
    return db;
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
    if (!probe.exec(QStringLiteral("SELECT 1"))) {
        db.close();
        own.checked = false;
    }
}
