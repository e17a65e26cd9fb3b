// What the JSON views share: the SQL that renders times and listed names,
// columns as JSON, and the answer that turns a database failure into 503.
#pragma once

#include "MonitorJson.h"
#include "ViewCache.h"

#include <QVariant>

#include <cstdint>
#include <functional>
#include <string>

// A timestamptz column as ISO 8601 in UTC with milliseconds, for the select
// list; the page shows it in the viewer's time zone.
#define ZR_ISO_TIME(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
// A task's name in a list: at most 256 characters, a longer one cut and
// marked with "\u2026", so that a page of long names stays small. The task's
// own answer has it whole.
#define ZR_LISTED_NAME(column)                                                                                         \
    "CASE WHEN length(" column ") > 256 THEN left(" column ", 256) || chr(8230) ELSE " column " END"

std::string ZrViewText(const QVariant& value);
// Logs why the database cannot be used, once for each new reason (the views
// and the metrics share it: one outage, one line).
void ZrViewLogDbError(const std::string& reason);
// A text column, null as null.
TZrJson ZrViewTextOrNull(const QVariant& value);
TZrJson ZrViewIntOrNull(const QVariant& value);

// Runs `build` and stamps its answer with the time it was made; a database
// failure becomes 503 with the error "database_unavailable".
TZrApiAnswer ZrViewAnswer(const std::function<TZrApiAnswer(TZrJson&)>& build);
