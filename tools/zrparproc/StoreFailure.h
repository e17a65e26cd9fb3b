// How a failed statement on the task store ends a command.
#pragma once

#include "ToolError.h"

#include <QSqlError>

#include <string>

// The server's own message of a failed statement ("task 12 belongs to bob:
// ..."): without the severity, the detail and context lines and what the
// driver adds.
std::string ZrServerMessage(const QSqlError& error);

// A refusal for want of a right (SQLSTATE 42501): kExitForbidden with the
// server's message, which names what was refused and why; anything else:
// kExitFailure with "database: " and the driver's text.
TZrToolError ZrStoreFailure(const QSqlError& error);

// Whether `error` is the server's SQLSTATE `state`.
bool ZrIsSqlState(const QSqlError& error, const char* state);
