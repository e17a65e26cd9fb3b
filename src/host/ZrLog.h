// The suite's log: one record per call.
#pragma once

#include "ZrCoreExport.h"
#include "ZrDateTime.h"

#include <functional>
#include <string>

class TZrMessage;

enum class TZrLogKind { Info, Warning, Error };

struct TZrLogRecord {
    TZrDateTime time;
    TZrLogKind kind;
    int level;
    std::string text;
};

using TZrLogSink = std::function<void(const TZrLogRecord&)>;

ZRCOREUTILS_EXPORT void ZrLogWriteInfo(const std::string& text, int level, int flags = 0);
ZRCOREUTILS_EXPORT void ZrLogWriteInfo(const TZrMessage& text, int level, int flags = 0);
ZRCOREUTILS_EXPORT void ZrLogWriteWarning(const std::string& text, int level, int flags = 0);
ZRCOREUTILS_EXPORT void ZrLogWriteWarning(const TZrMessage& text, int level, int flags = 0);
ZRCOREUTILS_EXPORT void ZrLogWriteError(const std::string& text, int level, int flags = 0);
ZRCOREUTILS_EXPORT void ZrLogWriteError(const TZrMessage& text, int level, int flags = 0);

// Replaces where records go (the default writes them to stderr, and to the
// file named by ZR_LOG_FILE when that is set). An empty sink restores the
// default. Returns the previous sink. Records may come from any thread; the
// sink is called under the log's lock.
ZRCOREUTILS_EXPORT TZrLogSink ZrLogSetSink(TZrLogSink sink);

// One line as the default sink writes it: "<time> <E|W|I><level> <text>".
ZRCOREUTILS_EXPORT std::string ZrLogFormat(const TZrLogRecord& record);
