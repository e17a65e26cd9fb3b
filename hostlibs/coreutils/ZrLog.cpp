/*
 * Each log call builds a record of the current time, a kind, a level and the text. Under one mutex
 * the record goes to the installed sink or, when none is installed, to stderr and to the file
 * named by ZR_LOG_FILE. The trailing int argument of the write functions is not used.
 */
#include "ZrLog.h"

#include "ZrMessage.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct TLogState {
    std::mutex mutex;
    TZrLogSink sink;
};

TLogState& State()
{
    static TLogState state;
    return state;
}

char KindLetter(TZrLogKind kind)
{
    switch (kind) {
    case TZrLogKind::Error:
        return 'E';
    case TZrLogKind::Warning:
        return 'W';
    default:
        return 'I';
    }
}

// The log file is opened in append mode for each line and closed again; if it cannot be opened,
// the line still goes to stderr.
void WriteDefault(const TZrLogRecord& record)
{
    const std::string line = ZrLogFormat(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (const char* file = std::getenv("ZR_LOG_FILE"); file && *file) {
        if (std::FILE* f = std::fopen(file, "a")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    }
}

void Write(TZrLogKind kind, const std::string& text, int level)
{
    // The time is taken before the lock, so when threads race, lines can appear slightly out of
    // timestamp order.
    TZrLogRecord record{TZrDateTime::Current(), kind, level, text};
    TLogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.sink)
        state.sink(record);
    else
        WriteDefault(record);
}

} // namespace

// For example, a warning at level 2 with text "x" gives "<ISO time> W2 x".
std::string ZrLogFormat(const TZrLogRecord& record)
{
    std::string line = record.time.ToIsoString();
    line += ' ';
    line += KindLetter(record.kind);
    line += std::to_string(record.level);
    line += ' ';
    line += record.text;
    return line;
}

// Returns the sink it replaces; installing an empty sink brings back the default output.
TZrLogSink ZrLogSetSink(TZrLogSink sink)
{
    TLogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::swap(state.sink, sink);
    return sink;
}

void ZrLogWriteInfo(const std::string& text, int level, int)
{
    Write(TZrLogKind::Info, text, level);
}
void ZrLogWriteInfo(const TZrMessage& text, int level, int)
{
    Write(TZrLogKind::Info, text.str(), level);
}
void ZrLogWriteWarning(const std::string& text, int level, int)
{
    Write(TZrLogKind::Warning, text, level);
}
void ZrLogWriteWarning(const TZrMessage& text, int level, int)
{
    Write(TZrLogKind::Warning, text.str(), level);
}
void ZrLogWriteError(const std::string& text, int level, int)
{
    Write(TZrLogKind::Error, text, level);
}
void ZrLogWriteError(const TZrMessage& text, int level, int)
{
    Write(TZrLogKind::Error, text.str(), level);
}
