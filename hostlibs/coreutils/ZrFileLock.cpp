#include "ZrFileLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr long kMaxTimeoutMs = 86400000;

struct THeld {
    int fd = -1;
    int count = 0;
};

// Locks this thread holds, by the lock file's device and inode, so that two
// spellings of one path are one lock. flock conflicts between two open file
// descriptions even within a process, so the other threads wait as other
// processes do.
std::map<std::pair<unsigned long long, unsigned long long>, THeld>& HeldByThisThread()
{
    static thread_local std::map<std::pair<unsigned long long, unsigned long long>, THeld> held;
    return held;
}

[[noreturn]] void ThrowSys(const std::string& lockFile, const char* what, int err)
{
    throw std::runtime_error(lockFile + ": " + what + ": " + std::strerror(err));
}

} // namespace

long ZrFileLockTimeoutMs()
{
    const char* text = std::getenv(ZrLockTimeoutVariable);
    if (!text || !*text)
        return ZrDefaultLockTimeoutMs;
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || ms < 0 || ms > kMaxTimeoutMs)
        return ZrDefaultLockTimeoutMs;
    return static_cast<long>(ms);
}

std::string ZrLockFileFor(const TZrPath& target)
{
    const std::string& sys = target.toSysStr();
    const std::size_t sep = sys.rfind('/');
    const std::size_t nameAt = sep == std::string::npos ? 0 : sep + 1;
    return sys.substr(0, nameAt) + "." + sys.substr(nameAt) + ".lock";
}

TZrFileLock::TZrFileLock(const TZrPath& target) : lockFile_(ZrLockFileFor(target))
{
    // Read-only is enough for flock, and lets users share a lock file in a
    // directory they share. Never a link's target, never a FIFO's wait.
    const int fd = ::open(lockFile_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0)
        ThrowSys(lockFile_, "cannot open the lock file", errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        ThrowSys(lockFile_, "cannot use the lock file", EINVAL);
    }
    dev_ = static_cast<unsigned long long>(st.st_dev);
    ino_ = static_cast<unsigned long long>(st.st_ino);

    auto& held = HeldByThisThread();
    const auto key = std::make_pair(dev_, ino_);
    if (auto it = held.find(key); it != held.end()) {
        ::close(fd);
        ++it->second.count;
        return;
    }

    const long timeoutMs = ZrFileLockTimeoutMs();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Short naps first, so that an uncontended wait ends fast; then longer
    // ones, so that a long wait costs little.
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            ThrowSys(lockFile_, "cannot lock", err);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::close(fd);
            throw TZrLockTimeout(lockFile_ + ": another process has held this lock for " + std::to_string(timeoutMs) +
                                 " ms; gave up waiting (" + ZrLockTimeoutVariable + " sets the wait in ms)");
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
        nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
    held[key] = THeld{fd, 1};
}

TZrFileLock::~TZrFileLock()
{
    auto& held = HeldByThisThread();
    const auto it = held.find(std::make_pair(dev_, ino_));
    if (it == held.end() || --it->second.count > 0)
        return;
    // Closing the last descriptor of the open file description releases it.
    ::close(it->second.fd);
    held.erase(it);
}
