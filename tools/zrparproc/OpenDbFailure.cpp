#include "OpenDbFailure.h"

#include <ZrMessage.h>
#include <ZrParProcTaskStore.h>

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace {

// What OpenDb's messages from the version check begin with.
const char kCheckDbVerPrefix[] = "@void CheckDbVer(";
// The server's codes of a statement that a time-out ended: statement_timeout
// (query_canceled) and lock_timeout (lock_not_available), as the driver adds
// them to its text.
const char* const kTimedOutCodes[] = {"(57014)", "(55P03)"};
// libpq's reason when its connect time-out passed.
const char kConnectTimedOut[] = "timeout expired";

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

const char kZrNoSchemaHint[] = "no processing schema here; make it with `zrparproc db init`";

const char* TZrOpenDbFailure::Lead() const
{
    if (code == kExitWrongSchema)
        return "wrong or missing schema: ";
    return std::string(token) == "timed_out" ? "timed out: " : "cannot connect: ";
}

TZrOpenDbFailure ZrOpenDbFailure(const QSqlDatabase& db, const std::string& message)
{
    // OpenDb throws three kinds of message: the driver is missing, open()
    // failed, or the version check refused the database (or one of its
    // statements timed out).
    TZrOpenDbFailure failure;
    failure.message = message;
    const bool check = message.compare(0, sizeof kCheckDbVerPrefix - 1, kCheckDbVerPrefix) == 0;
    bool timedOut = false;
    if (check) {
        for (const char* code : kTimedOutCodes)
            timedOut = timedOut || Contains(message, code);
    } else if (db.isValid() && !db.isOpen()) {
        // The driver's reason, which OpenDb's own message leaves out.
        const std::string reason = db.lastError().text().trimmed().toUtf8().toStdString();
        if (!reason.empty())
            failure.message += " Reason: " + reason;
        timedOut = Contains(reason, kConnectTimedOut);
    }
    if (timedOut) {
        failure.token = "timed_out";
    } else if (check) {
        failure.code = kExitWrongSchema;
        failure.token = "wrong_schema";
    }
    return failure;
}

std::optional<bool> ZrProcessingSchemaPresent(QSqlDatabase& db)
{
    if (!db.isValid() || (!db.isOpen() && !db.open()))
        return std::nullopt;
    QSqlQuery table(db);
    if (!table.exec(QStringLiteral("SELECT to_regclass('public.processing_parameters') IS NOT NULL")) || !table.next())
        return std::nullopt;
    return table.value(0).toBool();
}

void ZrAddNoSchemaHint(TZrOpenDbFailure& failure, QSqlDatabase& db)
{
    if (failure.code == kExitWrongSchema && ZrProcessingSchemaPresent(db) == false)
        failure.hint = kZrNoSchemaHint;
}

TZrOpenDbFailure ZrTryOpenDb(const char* connectionName)
{
    TZrOpenDbFailure result;
    result.code = kExitOk;
    result.token = "ok";
    const QString name = QString::fromLatin1(connectionName);
    {
        QSqlDatabase db;
        try {
            ZrTaskStoreOpenDb(db, name);
        } catch (const TZrMessage& e) {
            result = ZrOpenDbFailure(db, e.str());
            ZrAddNoSchemaHint(result, db);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}
