// The daemon's log: the suite's log records, to stderr and, when the
// configuration asks for it, to a log file as well (rotated by size). Every
// line is at most kZrDaemonLogLineMax bytes, its line feed included: a
// longer record is cut, with a marker that says how many bytes were cut.
// Text from outside goes in escaped (ZrEscapeText of ZrTextEscape.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t kZrDaemonLogLineMax = 4096;

struct TZrDaemonLogFile {
    std::string path;                          // empty: stderr only
    std::uint64_t maxBytes = 10 * 1024 * 1024; // per file
    unsigned files = 2;                        // kept, the one written included
};

// Sends every record to stderr and, when `file.path` is given, to that file
// (appended, created with mode 0640, rotated). False, with `reason` set,
// when the file cannot be opened.
bool ZrDaemonLogStart(const TZrDaemonLogFile& file, std::string& reason);

void ZrDaemonLogInfo(const std::string& text);
void ZrDaemonLogWarning(const std::string& text);
void ZrDaemonLogError(const std::string& text);
