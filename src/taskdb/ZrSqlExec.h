// Running statements on a task store connection.
#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <stdexcept>
#include <string>

class QSqlError;

// A failed statement: the driver's text, the server's SQLSTATE code and its
// primary message.
class TZrSqlError : public std::runtime_error {
public:
    explicit TZrSqlError(const QSqlError& error);
    const std::string& State() const noexcept { return state_; }
    // The server's message alone ("task 12 belongs to bob: ..."), without the
    // severity, the detail and context lines and the driver's additions that
    // what() carries.
    const std::string& ServerMessage() const noexcept { return message_; }
    // The server refused the login what it asked for (SQLSTATE 42501).
    bool Refused() const noexcept { return state_ == "42501"; }

private:
    std::string state_;
    std::string message_;
};

// The primary message of the server in the text of a QPSQL error: the
// driver gives libpq's "ERROR:  message\nDETAIL:  ...\n(SQLSTATE)".
std::string ZrSqlServerMessage(const QSqlError& error);

// Prepares `sql`, binds `values` to its "?" places in order and runs it.
// Throws TZrSqlError.
QSqlQuery ZrSqlExec(QSqlDatabase& db, const char* sql, const QVariantList& values = {});

// Runs `sql`, which may hold several statements and no places. Throws
// TZrSqlError.
void ZrSqlExecScript(QSqlDatabase& db, const char* sql);

// A PostgreSQL array literal ("{1,2,3}") for a "?::bigint[]" place.
template <class Ids> QString ZrSqlIdArray(const Ids& ids)
{
    QString text = QStringLiteral("{");
    for (const auto& id : ids) {
        if (text.size() > 1)
            text += QLatin1Char(',');
        text += QString::number(id);
    }
    return text + QLatin1Char('}');
}

// A transaction that rolls back unless committed.
class TZrSqlTransaction {
public:
    explicit TZrSqlTransaction(QSqlDatabase& db);
    ~TZrSqlTransaction();
    TZrSqlTransaction(const TZrSqlTransaction&) = delete;
    TZrSqlTransaction& operator=(const TZrSqlTransaction&) = delete;
    void Commit();

private:
    QSqlDatabase& db_;
    bool open_ = false;
};
