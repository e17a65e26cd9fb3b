/*
 * Opens the processing database under a connection name of the tool's own. It turns each open
 * failure into an exit code according to what the command needs, and checks the store's number.
 * Exec runs bound statements; a failure becomes a TZrToolError and ends any open transaction.
 * Begin, Commit and Rollback manage one optional transaction. The free helpers read task IDs, list
 * them, report missing tasks and find the login name.
 */
#include "StoreDb.h"

#include "OpenDbFailure.h"
#include "StoreFailure.h"
#include "ToolError.h"
#include "Values.h"

#include <ZrMessage.h>
#include <ZrOpenDb.h>
#include <ZrParProcTaskStore.h>

#include <QSqlError>
#include <QString>

#include <iostream>
#include <pwd.h>
#include <set>
#include <unistd.h>

namespace {

// A name of the tool's own, so that no connection of the library's is reused.
const char kConnectionName[] = "zrparproc task store";

std::string Text(const QSqlError& error)
{
    return error.text().toStdString();
}

} // namespace

TZrStoreDb::TZrStoreDb(const TZrCommandRun& run, TNeed need) : app_(run)
{
    const QString name = QString::fromLatin1(kConnectionName);
    try {
        ZrTaskStoreOpenDb(db_, name);
    } catch (const TZrMessage& e) {
        // The library's message is sorted into an exit code; only a wrong schema gets a further
        // look.
        TZrOpenDbFailure failure = ZrOpenDbFailure(db_, e.str());
        if (failure.code != kExitWrongSchema)
            throw TZrToolError(failure.code, failure.Lead() + failure.message);
        // OpenDb leaves the connection registered with its settings and
        // bounds: opened again, it serves a database that has no schema yet.
        db_ = QSqlDatabase::database(name, false);
        if (need != TNeed::EmptyOrSchema) {
            ZrAddNoSchemaHint(failure, db_);
            throw TZrToolError(failure.code, failure.Lead() + failure.message, failure.hint);
        }
        const std::optional<bool> present = ZrProcessingSchemaPresent(db_);
        // An empty result means the presence check itself failed.
        if (!present)
            throw TZrToolError(kExitCannotConnect, "cannot connect: " + Text(db_.lastError()));
        if (*present)
            throw TZrToolError(kExitWrongSchema,
                               "the database holds a processing schema of another version: " + e.str());
        // The database is empty, and a caller that accepts that gets the connection without any
        // store check.
        return;
    }
    // Only Store goes on to check the store's number.
    if (need != TNeed::Store)
        return;
    // The number first: a failing statement is no wrong number.
    if (ZrTaskStoreVersion(db_) == ZrTaskStoreRequiredVersion())
        return;
    try {
        // Reached only when the numbers differ; its message becomes the kExitWrongSchema text.
        ZrTaskStoreCheck(db_);
    } catch (const TZrMessage& e) {
        throw TZrToolError(kExitWrongSchema, e.str());
    }
}

TZrStoreDb::~TZrStoreDb()
{
    db_.close();
    // The handle is dropped before removeDatabase, because Qt expects no QSqlDatabase to reference
    // a connection while it is removed.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(QString::fromLatin1(kConnectionName));
}

QSqlQuery TZrStoreDb::Exec(const char* sql, const QVariantList& values)
{
    QSqlQuery query(db_);
    if (!ZrExecBound(query, sql, values)) {
        // The error is taken from the query before Rollback ends the transaction.
        const TZrToolError failure = ZrStoreFailure(query.lastError());
        Rollback();
        throw failure;
    }
    return query;
}

void TZrStoreDb::Begin()
{
    transaction_.emplace(db_);
    if (!transaction_->Begin()) {
        // After a failed Begin, no transaction is left behind.
        transaction_.reset();
        throw ZrStoreFailure(db_.lastError());
    }
}

void TZrStoreDb::Commit()
{
    // Commit without a Begin does nothing.
    if (!transaction_)
        return;
    QSqlError error;
    const bool committed = transaction_->Commit(error);
    // The transaction is dropped whether or not the commit worked.
    transaction_.reset();
    if (!committed)
        throw ZrStoreFailure(error);
}

void TZrStoreDb::Rollback()
{
    // Ends the transaction by destroying it; when there is none, nothing happens.
    transaction_.reset();
}

std::vector<unsigned int> ZrTaskIdArguments(const TZrArguments& args)
{
    // The maximum of size_t sets no upper limit on the number of IDs.
    args.ExpectPositionals(1, static_cast<std::size_t>(-1), "the task IDs");
    // The set removes duplicates and sorts: "9 7 9" gives 7, 9.
    std::set<unsigned int> ids;
    for (const std::string& text : args.Positionals())
        ids.insert(ZrParseTaskId(text));
    return std::vector<unsigned int>(ids.begin(), ids.end());
}

std::string ZrIdList(const std::vector<unsigned int>& ids)
{
    std::string list;
    // For example, {7, 9} gives "7, 9".
    for (unsigned int id : ids)
        list += (list.empty() ? "" : ", ") + std::to_string(id);
    return list;
}

int ZrReportMissingTasks(const std::vector<unsigned int>& ids, const std::string& what)
{
    if (ids.empty())
        return kExitOk;
    std::cout.flush();
    std::cerr << "zrparproc: " << what << ": no task " << ZrIdList(ids) << " in the task store\n";
    return kExitNotFound;
}

std::string ZrToolLoginName()
{
    // The user the process runs as, not what the environment claims.
    std::string buffer(16384, '\0');
    // getpwuid_r writes the entry's strings into `buffer`, which is 16384 bytes.
    passwd entry{};
    passwd* found = nullptr;
    const uid_t uid = geteuid();
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    // With no passwd entry, the numeric UID such as "1001" stands in as the name.
    return std::to_string(uid);
}
