/*
 * Ends the whole process if a TZrDeadline outlives its limit. The constructor starts a watchdog
 * thread that waits until steady_clock reaches the end. The destructor sets finished_ under the
 * mutex, wakes the thread and joins it, so only the object's lifetime is bounded.
 */
#include "Deadline.h"

#include <unistd.h>

TZrDeadline::TZrDeadline(std::chrono::milliseconds limit, std::string message, int exitCode)
    : line_("zrparproc: " + message + "\n"), exitCode_(exitCode)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    watchdog_ = std::thread([this, end] { Watch(end); });
}

TZrDeadline::~TZrDeadline()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    done_.notify_one();
    watchdog_.join();
}

void TZrDeadline::Watch(std::chrono::steady_clock::time_point end)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes a finish that comes before the wait return true; it returns false only
    // when the end passes unfinished.
    if (done_.wait_until(lock, end, [this] { return finished_; }))
        return;
    // Only async-signal-safe calls from here: the main thread is blocked
    // somewhere unknown and may hold any lock.
    for (std::size_t written = 0; written < line_.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line_.data() + written, line_.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    ::_exit(exitCode_);
}
