#include "DaemonDb.h"

#include <ZrMessage.h>
#include <ZrOpenDb.h>
#include <ZrParProcConfigData.h>
#include <ZrParProcTaskStore.h>

#include <QSqlError>

#include <algorithm>

namespace {

std::string Text(const QString& text)
{
    return text.toUtf8().toStdString();
}

} // namespace

TZrDaemonDb::TZrDaemonDb(const QString& connectionName, const TZrParProcConfigData& config)
    : name_(connectionName), host_(QString::fromStdString(config.client_server_name)),
      database_(QString::fromStdString(config.db_name)), user_(QString::fromStdString(config.db_username)),
      password_(QString::fromStdString(config.db_password)), port_(static_cast<int>(config.client_port))
{
}

TZrDaemonDb::~TZrDaemonDb()
{
    Close();
    db_ = QSqlDatabase();
    if (QSqlDatabase::contains(name_))
        QSqlDatabase::removeDatabase(name_);
}

void TZrDaemonDb::Open()
{
    if (db_.isOpen())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (backoff_.count() > 0 && now < retryAt_)
        throw TZrDaemonDbError(lastFailure_);
    // Registered with this daemon's settings, which OpenDb then opens as they
    // are (adding its time-outs) instead of loading the configuration again.
    QSqlDatabase db = QSqlDatabase::contains(name_) ? QSqlDatabase::database(name_, false)
                                                    : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
    db.setHostName(host_);
    db.setPort(port_);
    db.setDatabaseName(database_);
    db.setUserName(user_);
    db.setPassword(password_);
    try {
        OpenDb(db, name_);
        ZrTaskStoreCheck(db);
    } catch (const TZrMessage& m) {
        const std::string driver = Text(db.lastError().text().trimmed());
        const std::string message = m.str();
        db.close();
        lastFailure_ = message + (driver.empty() ? std::string() : " (" + driver + ")");
        backoff_ = std::clamp(backoff_ * 2, std::chrono::milliseconds(100),
                              std::max(backoffLimit_, std::chrono::milliseconds(100)));
        retryAt_ = now + backoff_;
        throw TZrDaemonDbError(lastFailure_);
    }
    backoff_ = std::chrono::milliseconds(0);
    prepared_.clear();
    ++opens_;
    db_ = db;
}

void TZrDaemonDb::Close()
{
    prepared_.clear();
    if (db_.isOpen())
        db_.close();
}

QSqlQuery TZrDaemonDb::Exec(const char* sql, const QVariantList& values)
{
    Open();
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        QSqlQuery fresh(db_);
        if (!fresh.prepare(QString::fromUtf8(sql)))
            Fail(fresh.lastError());
        found = prepared_.emplace(sql, fresh).first;
    }
    QSqlQuery& query = found->second;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    if (query.exec())
        return query;
    // Prepared afresh next time: a statement whose plan no longer fits (the
    // store changed under it) keeps failing otherwise.
    const QSqlError error = query.lastError();
    prepared_.erase(found);
    Fail(error);
}

void TZrDaemonDb::Fail(const QSqlError& error)
{
    const std::string reason = Text(error.text());
    const std::string sqlState = Text(error.nativeErrorCode());
    // A connection the server no longer answers on is made afresh next time;
    // inside a failed transaction the probe fails too, but with its own code.
    QSqlQuery probe(db_);
    if (!db_.isOpen() ||
        (!probe.exec(QStringLiteral("SELECT 1")) && probe.lastError().nativeErrorCode() != QLatin1String("25P02")))
        Close();
    throw TZrDaemonDbError(reason, sqlState);
}
