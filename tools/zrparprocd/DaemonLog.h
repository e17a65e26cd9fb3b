// The daemon's log: the suite's log records, to stderr and, when the
// configuration asks for it, to a log file as well.
#pragma once

#include <string>

// Sends every record to stderr and to `file` (appended, created with mode
// 0640). False, with `reason` set, when the file cannot be opened.
bool ZrDaemonLogToFile(const std::string& file, std::string& reason);

void ZrDaemonLogInfo(const std::string& text);
void ZrDaemonLogWarning(const std::string& text);
void ZrDaemonLogError(const std::string& text);

// `text` with line breaks and other control characters written as escapes,
// so that a worker's text cannot forge records.
std::string ZrDaemonLogEscape(const std::string& text);
