// Runs jobs on the thread that owns the database connection (the main
// thread), one at a time, for the HTTP server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class TZrDbWorker {
public:
    // Queues `job`; false when the worker has stopped (the job is dropped).
    bool Post(std::function<void()> job);

    // On the owning thread: runs the queued jobs, and returns once `until`
    // has come (or at once after Stop()).
    void RunUntil(std::chrono::steady_clock::time_point until);
    // Makes RunUntil return and refuses further jobs; the queued ones are
    // dropped.
    void Stop();
    bool Stopped();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
};
