/*
 * Keeps one named Qt PostgreSQL connection, opened lazily with the stored account settings and
 * checked against the task store. Exec and InOneSnapshot both open it on demand. Fail turns a
 * failed statement into TZrMonitorDbError with its SQLSTATE, closing a connection that no longer
 * answers so that the next Open reconnects.
 */
#include "MonitorDb.h"

#include <ZrMessage.h>
#include <ZrOpenDb.h>
#include <ZrParProcConfigData.h>
#include <ZrParProcTaskStore.h>
#include <ZrSqlStatement.h>

#include <QSqlError>

namespace {

// A single name per process: adding a second TZrMonitorDb would replace the first one's
// connection.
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
    // The handle is dropped first, because Qt's removeDatabase expects no QSqlDatabase copies of
    // the connection to remain.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(QString::fromLatin1(kConnectionName));
}

void TZrMonitorDb::Open()
{
    // Opening happens only when the connection is closed, including after Fail has closed it.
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
        // The driver's error is read before close, and its text is appended to OpenDb's message in
        // parentheses.
        const std::string driver = Text(db_.lastError());
        db_.close();
        throw TZrMonitorDbError(m.str() + (driver.empty() ? "" : " (" + driver + ")"));
    }
}

QSqlQuery TZrMonitorDb::Exec(const char* sql, const QVariantList& values)
{
    Open();
    QSqlQuery query(db_);
    if (!ZrExecBound(query, sql, values))
        Fail(query);
    return query;
}

void TZrMonitorDb::InOneSnapshot(const std::function<void()>& work)
{
    Open();
    // Transaction statements cannot be prepared: sent as they are.
    QSqlQuery begin(db_);
    if (!begin.exec(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")))
        Fail(begin);
    try {
        work();
    } catch (...) {
        // Fail may already have closed the connection. A rollback is then skipped, and the error
        // is thrown on.
        if (db_.isOpen())
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
    QSqlQuery commit(db_);
    if (!commit.exec(QStringLiteral("COMMIT")))
        Fail(commit);
}

void TZrMonitorDb::Fail(const QSqlQuery& query)
{
    const std::string reason = Text(query.lastError());
    // The SQLSTATE lets Refused recognize "42501".
    const std::string sqlState = query.lastError().nativeErrorCode().toStdString();
    // A statement that failed inside a transaction leaves it aborted: the
    // probe answers only once it is rolled back.
    QSqlQuery probe(db_);
    const auto answers = [&] { return probe.exec(QStringLiteral("SELECT 1")); };
    // The connection is closed when it is already closed, or when "SELECT 1" fails both before and
    // after a ROLLBACK. An aborted transaction that recovers after the rollback keeps the
    // connection.
    if (!db_.isOpen() || !(answers() || (QSqlQuery(db_).exec(QStringLiteral("ROLLBACK")) && answers())))
        db_.close();
    throw TZrMonitorDbError(reason, sqlState);
}
