// The monitor's one connection to the processing database. It lives on the
// thread that made it (Qt's rule for connections): the monitor's main thread,
// which runs every query.
#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

class TZrParProcConfigData;

// The database could not be reached, or a statement failed.
class TZrMonitorDbError : public std::runtime_error {
public:
    explicit TZrMonitorDbError(const std::string& what, std::string sqlState = {})
        : std::runtime_error(what), sqlState_(std::move(sqlState))
    {
    }
    // The database refused this login the call (insufficient_privilege): not
    // of the monitor kind, or not bound to the monitor's name.
    bool Refused() const { return sqlState_ == "42501"; }

private:
    std::string sqlState_;
};

class TZrMonitorDb {
public:
    // `config` gives the database account and address (the command line
    // already applied to it).
    explicit TZrMonitorDb(const TZrParProcConfigData& config);
    ~TZrMonitorDb();
    TZrMonitorDb(const TZrMonitorDb&) = delete;
    TZrMonitorDb& operator=(const TZrMonitorDb&) = delete;

    // Prepares `sql`, binds `values` to its "?" places and runs it, opening
    // the connection first when it is closed (OpenDb's bounds and version
    // check, then the task store's number). A connection that stopped
    // answering is closed, so that the next call makes a fresh one. Throws
    // TZrMonitorDbError.
    QSqlQuery Exec(const char* sql, const QVariantList& values = {});
    // Runs `work` (its Exec calls) in one read-only transaction whose
    // statements all see one snapshot of the store (REPEATABLE READ), so
    // that what they read agrees. Throws TZrMonitorDbError.
    void InOneSnapshot(const std::function<void()>& work);
    // The database account the monitor logs in as.
    std::string User() const { return user_.toStdString(); }

private:
    void Open();
    // Throws the error of `query`, closing a connection that stopped
    // answering.
    [[noreturn]] void Fail(const QSqlQuery& query);

    // The account and address, set on the connection before every open:
    // OpenDb puts the configuration's own in their place when an open fails.
    QString host_, database_, user_, password_;
    int port_ = 0;

    QSqlDatabase db_;
};
