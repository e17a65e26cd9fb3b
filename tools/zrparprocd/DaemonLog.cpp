/*
 * Sends the suite's log records to stderr and, when a file path is given, to a size-rotated log
 * file as well, at the suite's ordinary level 3. ZrDaemonLogStart installs the sink, and the three
 * level functions only hand their text to the suite log.
 */
#include "DaemonLog.h"

#include "FdWrite.h"
#include "RotatingLogFile.h"

#include <ZrLog.h>
#include <ZrTextEscape.h>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

// Level 3: the suite's level for ordinary records.
constexpr int Level = 3;

} // namespace

bool ZrDaemonLogStart(const TZrDaemonLogFile& file, std::string& reason)
{
    std::shared_ptr<TZrRotatingLogFile> log;
    if (!file.path.empty()) {
        log = std::make_shared<TZrRotatingLogFile>();
        if (!log->Open(file.path, file.maxBytes, file.files, reason))
            return false;
    }
    // Lives as long as the process: records may come until its end. The
    // sink runs under the log's lock.
    ZrLogSetSink([log, troubleTold = false](const TZrLogRecord& record) mutable {
        // Each record is escaped and cut to one byte under kZrDaemonLogLineMax, so the added line
        // feed keeps it within the limit. It always goes to stderr first, so a failing file loses
        // nothing there.
        const std::string line = ZrBoundLine(ZrEscapeControls(ZrLogFormat(record)), kZrDaemonLogLineMax - 1) + "\n";
        ZrWriteAll(STDERR_FILENO, line);
        if (!log)
            return;
        log->Write(line);
        // troubleTold lives in the mutable lambda's own copy, so the file's trouble is reported on
        // stderr once only, not with every later record.
        if (!log->Trouble().empty() && !troubleTold) {
            troubleTold = true;
            ZrWriteAll(STDERR_FILENO,
                       ZrBoundLine(log->Trouble() + "; logging to stderr only", kZrDaemonLogLineMax - 1) + "\n");
        }
    });
    return true;
}

void ZrDaemonLogInfo(const std::string& text)
{
    ZrLogWriteInfo(text, Level);
}

void ZrDaemonLogWarning(const std::string& text)
{
    ZrLogWriteWarning(text, Level);
}

void ZrDaemonLogError(const std::string& text)
{
    ZrLogWriteError(text, Level);
}
