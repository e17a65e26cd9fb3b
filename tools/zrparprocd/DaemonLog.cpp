#include "DaemonLog.h"

#include <ZrLog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Level 3: the suite's level for ordinary records.
constexpr int Level = 3;

void WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

bool ZrDaemonLogToFile(const std::string& file, std::string& reason)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        reason = "cannot open the log file " + file + ": " + std::strerror(errno);
        return false;
    }
    // Lives as long as the process: records may come until its end.
    ZrLogSetSink([fd](const TZrLogRecord& record) {
        const std::string line = ZrLogFormat(record) + "\n";
        WriteAll(STDERR_FILENO, line);
        WriteAll(fd, line);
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

std::string ZrDaemonLogEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}
