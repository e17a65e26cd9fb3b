// The processing database for the commands on the task store: opened as
// applications open it (OpenDb, with its bounds), the store's number checked,
// and failures turned into the tool's exit codes.
#pragma once

#include "Command.h"
#include "ExitCodes.h"
#include "ToolApp.h"

#include <ZrSqlStatement.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <optional>
#include <string>
#include <vector>

class TZrStoreDb {
public:
    enum class TNeed {
        Store,        // the processing schema and a task store of the library's number
        Schema,       // the processing schema; the store may be of any number or missing
        EmptyOrSchema // as Schema, or a database without the processing schema
    };

    // Connects with the account settled from `run`'s database options
    // (TZrToolApp). Throws TZrToolError: kExitCannotConnect, kExitWrongSchema
    // (the schema version, or the store's number: the message names both
    // numbers); and as TZrToolApp does.
    explicit TZrStoreDb(const TZrCommandRun& run, TNeed need = TNeed::Store);
    ~TZrStoreDb();
    TZrStoreDb(const TZrStoreDb&) = delete;
    TZrStoreDb& operator=(const TZrStoreDb&) = delete;

    QSqlDatabase& Db() noexcept { return db_; }

    // Prepares `sql`, binds `values` to its "?" places in order and runs it.
    // Throws TZrToolError: kExitForbidden with the server's message when the
    // login lacks the right, else kExitFailure with the driver's text.
    QSqlQuery Exec(const char* sql, const QVariantList& values = {});

    // A transaction: Begin, then Commit; a statement of Exec that fails in
    // it, or Rollback, ends it with nothing changed.
    void Begin();
    void Commit();
    void Rollback();

private:
    TZrToolApp app_;
    QSqlDatabase db_;
    // Ended at once when a statement fails: the driver frees the prepared
    // statements on the connection, which an aborted transaction refuses.
    std::optional<TZrSqlTransaction> transaction_;
};

// A timestamptz column as ISO 8601 text in UTC with milliseconds
// ("2024-05-01T12:00:00.250Z"), for the select list.
#define ZR_SQL_TIME(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

// The task IDs among `args`' positionals (at least one), each once and in
// ascending order.
std::vector<unsigned int> ZrTaskIdArguments(const TZrArguments& args);

// "7, 9, 12".
std::string ZrIdList(const std::vector<unsigned int>& ids);

// For the tasks `ids` that the store does not hold, once the rest was shown:
// "zrparproc: WHAT: no task 7, 9 in the task store" on stderr and
// kExitNotFound; kExitOk when `ids` is empty.
int ZrReportMissingTasks(const std::vector<unsigned int>& ids, const std::string& what);

// The login name of the user the tool runs as.
std::string ZrToolLoginName();
