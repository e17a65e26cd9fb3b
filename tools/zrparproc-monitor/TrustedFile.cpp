/*
 * Reads a whole file only through the descriptor that ZrOpenTrustedFile returned after checking it
 * by the rule. Reading stops at end of file, on a read error, or once more than 1 MiB has arrived.
 */
#include "TrustedFile.h"

#include <ZrPath.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool ZrReadTrustedFile(const std::string& path, TZrFileTrust rule, std::string& bytes, std::string& problem)
{
    constexpr std::size_t kMaxBytes = 1024 * 1024;
    TZrFileTrustCheck check;
    const int fd = ZrOpenTrustedFile(TZrPath(path), rule, check);
    if (fd < 0) {
        problem = check.problem;
        return false;
    }
    bytes.clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxBytes) {
            problem = path + " is larger than 1 MiB";
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}
