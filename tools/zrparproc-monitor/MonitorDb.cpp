#include "MonitorDb.h"

#include <ZrMessage.h>
#include <ZrOpenDb.h>
#include <ZrParProcConfigData.h>
#include <ZrParProcTaskStore.h>
#include <ZrSqlStatement.h>

#include <QSqlError>

namespace {

const char kConnectionName[] = "zrparproc-monitor";

std::string Text(const QSqlError& error)
{
    return error.text().trimmed().toUtf8().toStdString();
}

} // namespace

TZrMonitorDb::TZrMonitorDb(const TZrParProcConfigData& config)
    : host_(QString::fromStdString(config.client_server_name)), database_(QString::fromStdString(config.db_name)),
      user_(QString::fromStdString(config.db_username)), password_(QString::fromStdString(config.db_password)),
      port_(static_cast<int>(config.client_port))
{
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QString::fromLatin1(kConnectionName));
}

TZrMonitorDb::~TZrMonitorDb()
{
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(QString::fromLatin1(kConnectionName));
}

void TZrMonitorDb::Open()
{
    if (db_.isOpen())
        return;
    // Registered with the monitor's settings, which OpenDb then opens as they
    // are (adding its time-outs) instead of loading the configuration again.
    db_.setHostName(host_);
    db_.setPort(port_);
    db_.setDatabaseName(database_);
    db_.setUserName(user_);
    db_.setPassword(password_);
    try {
        OpenDb(db_, QString::fromLatin1(kConnectionName));
        ZrTaskStoreCheck(db_);
    } catch (const TZrMessage& m) {
        const std::string driver = Text(db_.lastError());
        db_.close();
        throw TZrMonitorDbError(m.str() + (driver.empty() ? "" : " (" + driver + ")"));
    }
}

QSqlQuery TZrMonitorDb::Exec(const char* sql, const QVariantList& values)
{
    Open();
    QSqlQuery query(db_);
    if (ZrExecBound(query, sql, values))
        return query;
    const std::string reason = Text(query.lastError());
    const std::string sqlState = query.lastError().nativeErrorCode().toStdString();
    QSqlQuery probe(db_);
    if (!db_.isOpen() || !probe.exec(QStringLiteral("SELECT 1")))
        db_.close();
    throw TZrMonitorDbError(reason, sqlState);
}
