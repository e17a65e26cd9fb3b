#include "taskdb/ZrTaskStoreConnection.h"

#include "ZrOpenDb.h"
#include "ZrParProcConfigData.h"
#include "ZrParProcTaskStore.h"
#include "config/ZrConfigCommandLine.h"
#include "db/ZrDbConnectOptions.h"
#include "module/ZrModule_Initializer.h"
#include "taskdb/ZrSqlExec.h"

#include <ZrMessage.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <atomic>
#include <map>
#include <optional>
#include <string>

namespace {

std::atomic<unsigned> ConnectionCount{0};

struct TThreadConnection {
    QString name;
    bool checked = false; // the store's number was found right
    // Statements prepared on the open connection; they go with it.
    std::map<std::string, QSqlQuery> prepared;

    ~TThreadConnection()
    {
        prepared.clear();
        if (name.isEmpty())
            return;
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
};

thread_local TThreadConnection ThreadConnection;

// The account of the application's --db-* options, by the rules of
// LoadFromCommandLine, when it gives them: a program that settles a login of
// its own (each person's, each computer's) hands it over that way. OpenDb
// itself reads only the configuration files.
std::optional<TZrParProcConfigData> CommandLineAccount()
{
    if (!QCoreApplication::instance())
        return std::nullopt;
    TZrParProcConfigData config;
    config.parser->parse(QCoreApplication::arguments());
    bool ok = false;
    if (!ZrTakeCommandLineConnection(config, ok) || !ok)
        return std::nullopt;
    return config;
}

// Opens `db` (registered as `name`) with the command line's account. A
// failure is reported here: OpenDb would otherwise open the connection again
// with the configuration's account, behind the login the program chose.
void OpenWithAccount(const TZrParProcConfigData& account, const QString& name)
{
    QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                   : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setDatabaseName(QString::fromUtf8(account.db_name.c_str()));
    db.setHostName(QString::fromUtf8(account.client_server_name.c_str()));
    db.setPort(static_cast<int>(account.client_port));
    db.setUserName(QString::fromUtf8(account.db_username.c_str()));
    db.setPassword(QString::fromUtf8(account.db_password.c_str()));
    db.setConnectOptions(ZrDbConnectOptions(QString()));
    if (!db.open())
        throw TZrMessage(ZrResString("global.DbNotOpenedError"));
}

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
    own.prepared.clear();
    if (!db.isOpen())
        if (const std::optional<TZrParProcConfigData> account = CommandLineAccount())
            OpenWithAccount(*account, own.name);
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
        own.prepared.clear();
        db.close();
        own.checked = false;
    }
}

QSqlQuery ZrTaskStoreExec(QSqlDatabase& db, const char* sql, const QVariantList& values)
{
    TThreadConnection& own = ThreadConnection;
    if (own.name.isEmpty() || db.connectionName() != own.name)
        return ZrSqlExec(db, sql, values);
    auto found = own.prepared.find(sql);
    if (found == own.prepared.end()) {
        QSqlQuery query(db);
        if (!query.prepare(QString::fromUtf8(sql)))
            throw TZrSqlError(query.lastError());
        found = own.prepared.emplace(sql, query).first;
    }
    QSqlQuery& query = found->second;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec())
        throw TZrSqlError(query.lastError());
    return query;
}
