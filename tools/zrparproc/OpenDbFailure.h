// What went wrong when OpenDb threw, in the tool's terms: the exit code, the
// JSON status token and the message with the driver's reason added.
#pragma once

#include "ExitCodes.h"

#include <QSqlDatabase>

#include <string>

struct TZrOpenDbFailure {
    TZrToolExit code = kExitCannotConnect;
    const char* token = "cannot_connect"; // "cannot_connect", "timed_out" or "wrong_schema"
    std::string message;                  // OpenDb's message, then " Reason: <driver text>" when open() failed

    // "wrong or missing schema: ", "timed out: " or "cannot connect: ".
    const char* Lead() const;
};

// `db` is the connection that OpenDb was given, `message` its TZrMessage text.
TZrOpenDbFailure ZrOpenDbFailure(const QSqlDatabase& db, const std::string& message);
