// Advisory locks that keep the read-modify-write of a file by one process
// from overlapping that of another.
#pragma once

#include "ZrCoreExport.h"
#include "ZrPath.h"

#include <stdexcept>
#include <string>

// The wait for a lock ran out.
class ZRCOREUTILS_EXPORT TZrLockTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An exclusive flock on the lock file beside `target` (".<name>.lock" in the
// same directory, created when missing and never removed: removing it would
// let two processes lock two different files). Waits up to
// ZrFileLockTimeoutMs(), then throws TZrLockTimeout naming the file; throws
// std::runtime_error when the lock file cannot be made.
//
// Re-entrant within a thread: a second lock of the same file while the first
// lives costs nothing and keeps the lock until the first is released. Another
// thread of the process waits like another process.
class ZRCOREUTILS_EXPORT TZrFileLock {
public:
    explicit TZrFileLock(const TZrPath& target);
    ~TZrFileLock();
    TZrFileLock(const TZrFileLock&) = delete;
    TZrFileLock& operator=(const TZrFileLock&) = delete;

    const std::string& LockFile() const noexcept { return lockFile_; }

private:
    std::string lockFile_;
    unsigned long long dev_ = 0;
    unsigned long long ino_ = 0;
};

// The environment variable that changes the wait, in milliseconds.
constexpr const char* ZrLockTimeoutVariable = "ZR_LOCK_TIMEOUT_MS";
constexpr long ZrDefaultLockTimeoutMs = 10000;

// ZR_LOCK_TIMEOUT_MS when it is a whole number from 0 to 86400000 (0: do not
// wait), otherwise ZrDefaultLockTimeoutMs.
ZRCOREUTILS_EXPORT long ZrFileLockTimeoutMs();

// The lock file that TZrFileLock uses for `target`.
ZRCOREUTILS_EXPORT std::string ZrLockFileFor(const TZrPath& target);
