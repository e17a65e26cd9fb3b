/*
 * A job queue drained by whichever thread calls RunUntil. Post appends under the mutex and wakes
 * that thread. Stop drops the pending jobs, and every later Post returns false.
 */
#include "DbWorker.h"

bool TZrDbWorker::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void TZrDbWorker::RunUntil(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Returns on stop, or at the deadline once no job is queued.
        wake_.wait_until(lock, until, [&] { return stopped_ || !jobs_.empty(); });
        if (stopped_ || jobs_.empty())
            return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Each job runs with the mutex released, so it may Post further jobs or call Stop.
        lock.unlock();
        job();
        lock.lock();
    }
}

void TZrDbWorker::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
}

bool TZrDbWorker::Stopped()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}
