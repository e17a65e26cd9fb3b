#include "SelfProbe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Fails on a full disk even where an empty file would still fit; small
// enough to pass under a file size limit that only big task files hit.
constexpr char ProbeBytes[] = "zrparprocd probe: this computer can write here\n";

// The errno of writing, syncing and removing the probe file in `dir`, or 0.
int ProbeOne(const std::string& dir)
{
    std::string path = dir;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += ".zrparprocd-probe-" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int error = 0;
    ssize_t wrote;
    do
        wrote = write(fd, ProbeBytes, sizeof ProbeBytes - 1);
    while (wrote < 0 && errno == EINTR);
    if (wrote < 0)
        error = errno;
    else if (wrote != static_cast<ssize_t>(sizeof ProbeBytes - 1))
        error = ENOSPC;
    else if (fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (unlink(path.c_str()) != 0 && error == 0)
        error = errno;
    return error;
}

} // namespace

std::string ZrProbeDirectories(const std::vector<std::string>& dirs)
{
    for (const std::string& dir : dirs)
        if (const int error = ProbeOne(dir); error != 0)
            return "cannot write into " + dir + ": " + std::strerror(error);
    return {};
}

std::chrono::milliseconds TZrProbeBackoff::Next()
{
    const std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, Longest);
    return wait;
}
