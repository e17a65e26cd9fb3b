// Statements and transactions on a Qt connection, as the programs run them:
// values always bound to "?" places, never put into the SQL text.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

// Prepares `sql` on the query's connection, binds `values` to its "?" places
// in order and runs it. False: query.lastError() tells why.
bool ZrExecBound(QSqlQuery& query, const char* sql, const QVariantList& values);

// A transaction that rolls back unless committed.
class TZrSqlTransaction {
public:
    explicit TZrSqlTransaction(QSqlDatabase& db) : db_(db) {}
    ~TZrSqlTransaction();
    TZrSqlTransaction(const TZrSqlTransaction&) = delete;
    TZrSqlTransaction& operator=(const TZrSqlTransaction&) = delete;

    // False: the connection's lastError() tells why.
    bool Begin();
    // A commit that fails is rolled back; false with its error in `error`.
    bool Commit(QSqlError& error);

private:
    QSqlDatabase& db_;
    bool open_ = false;
};

// A PostgreSQL array literal ("{1,2,3}") for a "?::bigint[]" place.
template <class Ids> QString ZrIdArrayLiteral(const Ids& ids)
{
    QStringList parts;
    for (const auto& id : ids)
        parts << QString::number(id);
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}
