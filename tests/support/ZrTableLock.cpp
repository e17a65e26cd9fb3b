/*
 * Holds an ACCESS EXCLUSIVE lock on one table through a PostgreSQL connection of its own, for as
 * long as the object lives. The constructor opens that connection under a name unique to the
 * object. It then sets an idle-in-transaction limit, begins a transaction and locks the table. The
 * first step that fails stores its error in problem_ and skips the rest. The destructor rolls the
 * transaction back, closes the connection and unregisters its name.
 */
#include "ZrTableLock.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

TZrTableLock::TZrTableLock(const TZrDbAccount& account, const QString& table)
    : name_(QStringLiteral("zr table lock ") + QString::number(reinterpret_cast<quintptr>(this)))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
    db.setHostName(account.host);
    db.setPort(account.port);
    db.setDatabaseName(account.database);
    db.setUserName(account.user);
    db.setPassword(account.password);
    if (!db.open()) {
        problem_ = "cannot open the holder's connection: " + db.lastError().text().toStdString();
        return;
    }
    QSqlQuery query(db);
    // The time-out is set before BEGIN, so it already applies to the transaction that then takes
    // and holds the lock.
    for (const QString& sql :
         {QStringLiteral("SET idle_in_transaction_session_timeout = '8s'"), QStringLiteral("BEGIN"),
          QStringLiteral("LOCK TABLE ") + table + QStringLiteral(" IN ACCESS EXCLUSIVE MODE")}) {
        if (!query.exec(sql)) {
            problem_ = sql.toStdString() + ": " + query.lastError().text().toStdString();
            return;
        }
    }
}

TZrTableLock::~TZrTableLock()
{
    {
        // false keeps this lookup from trying to open a connection that never opened; ROLLBACK is
        // sent only when it is open.
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        if (db.isOpen())
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name_);
}
