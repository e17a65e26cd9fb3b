// One connection of the daemon to the processing database.
#pragma once

#include <ZrSqlStatement.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

class TZrParProcConfigData;

// A statement that failed, or a connection that could not be made.
class TZrDaemonDbError : public std::runtime_error {
public:
    explicit TZrDaemonDbError(const std::string& what, std::string sqlState = {})
        : std::runtime_error(what), sqlState_(std::move(sqlState))
    {
    }
    // The statement's SQLSTATE; empty for a connection that could not be made.
    const std::string& SqlState() const { return sqlState_; }
    // The database refused this login the call (insufficient_privilege): of
    // the wrong kind, or not bound to this computer. Trying again does not
    // help.
    bool Refused() const { return sqlState_ == "42501"; }

private:
    std::string sqlState_;
};

class TZrDaemonDb {
public:
    // `connectionName` names the Qt connection; `config` gives the database
    // account and address (the command line already applied to it).
    TZrDaemonDb(const QString& connectionName, const TZrParProcConfigData& config);
    ~TZrDaemonDb();
    TZrDaemonDb(const TZrDaemonDb&) = delete;
    TZrDaemonDb& operator=(const TZrDaemonDb&) = delete;

    // Opens the connection when it is not open (OpenDb's bounds and version
    // check, then the task store's number). Throws TZrDaemonDbError. After a
    // failed attempt the next one waits a backoff that doubles from 100 ms
    // up to the backoff limit (until then Open throws the last failure again at once), so
    // that daemons do not storm a server that is coming back.
    void Open();
    // The longest backoff (at least 100 ms).
    void SetBackoffLimit(std::chrono::milliseconds limit) { backoffLimit_ = limit; }
    // How many times a connection was made; grows when it is made afresh.
    int Opens() const { return opens_; }
    bool IsOpen() const { return db_.isOpen(); }
    // Closes the connection, so that the next Open makes a fresh one.
    void Close();

    QSqlDatabase& Db() { return db_; }
    // The database account this connection logs in as.
    std::string User() const { return user_.toStdString(); }

    // Binds `values` to the "?" places of `sql` and runs it, opening the
    // connection first when needed. Each statement is prepared once per
    // connection and kept (one round trip a call instead of three: prepare,
    // execute, deallocate); the result is valid until the same statement
    // runs again. A failure closes a connection that no longer answers, and
    // throws TZrDaemonDbError.
    QSqlQuery Exec(const char* sql, const QVariantList& values = {});

private:
    // Throws the failure as TZrDaemonDbError, closing a connection that no
    // longer answers.
    [[noreturn]] void Fail(const QSqlError& error);

    QString name_;
    QSqlDatabase db_;
    QString host_, database_, user_, password_;
    int port_ = 0;
    int opens_ = 0;
    std::chrono::steady_clock::time_point retryAt_{};
    std::chrono::milliseconds backoff_{0};
    std::chrono::milliseconds backoffLimit_{3200};
    std::string lastFailure_;
    // Statements prepared on the open connection, by their text; they go
    // with it.
    std::map<std::string, QSqlQuery> prepared_;
};
