// What went wrong when OpenDb threw, in the tool's terms: the exit code, the
// JSON status token and the message with the driver's reason added.
#pragma once

#include "ExitCodes.h"

#include <QSqlDatabase>

#include <optional>
#include <string>

struct TZrOpenDbFailure {
    TZrToolExit code = kExitCannotConnect;
    const char* token = "cannot_connect"; // "cannot_connect", "timed_out" or "wrong_schema"
    std::string message;                  // OpenDb's message, then " Reason: <driver text>" when open() failed
    // The tool's own next line, for a database without the processing schema.
    std::string hint;

    // "wrong or missing schema: ", "timed out: " or "cannot connect: ".
    const char* Lead() const;
};

// `db` is the connection that OpenDb was given, `message` its TZrMessage text.
TZrOpenDbFailure ZrOpenDbFailure(const QSqlDatabase& db, const std::string& message);

// Whether the database of `db`, the connection that OpenDb refused for its
// schema version, holds the processing schema's table: the connection is
// opened again (OpenDb leaves it registered with its settings and bounds) and
// left open. Empty when that cannot be told.
std::optional<bool> ZrProcessingSchemaPresent(QSqlDatabase& db);

// What the tool adds to OpenDb's message for a database without the
// processing schema.
extern const char kZrNoSchemaHint[];

// `failure` with kZrNoSchemaHint when it is a refused schema version and the
// database holds no processing schema at all (and not, say, another version).
void ZrAddNoSchemaHint(TZrOpenDbFailure& failure, QSqlDatabase& db);

// Opens the task store's database as the commands do (ZrTaskStoreOpenDb) on
// a connection named `connectionName`, which is removed again: code
// kExitOk and token "ok" when it opens with the required schema version,
// else the failure with its hint. Needs the application.
TZrOpenDbFailure ZrTryOpenDb(const char* connectionName);
