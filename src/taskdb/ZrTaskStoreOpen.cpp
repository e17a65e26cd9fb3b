#include "ZrParProcTaskStore.h"

#include "ZrOpenDb.h"
#include "ZrParProcConfigData.h"
#include "config/ZrConfigCommandLine.h"
#include "db/ZrDbConnectOptions.h"
#include "module/ZrModule_Initializer.h"

#include <ZrMessage.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSqlDatabase>

#include <optional>

namespace {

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

// Opens `db`, registered as `name`, with the command line's account. A
// failure is reported here: OpenDb would otherwise open the connection again
// with the configuration's account, behind the login the program chose.
void OpenWithAccount(QSqlDatabase& db, const TZrParProcConfigData& account, const QString& name)
{
    db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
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

void ZrTaskStoreOpenDb(QSqlDatabase& db, const QString& connectionName)
{
    if (!QSqlDatabase::database(connectionName, false).isOpen())
        if (const std::optional<TZrParProcConfigData> account = CommandLineAccount())
            OpenWithAccount(db, *account, connectionName);
    OpenDb(db, connectionName);
}
