// One answer per view and maximum age, shared by every viewer: the first
// request for a view whose answer is older than the maximum age has it
// computed on the database thread; every request for the same view
// meanwhile waits for that one and gets the same answer. So the load on the
// database grows with the number of different views asked for at once (each
// waiting request holds at most one computation), never with the number of
// viewers.
//
// The answers kept are bounded in bytes: past the bound the least recently
// used view is forgotten. A viewer is never refused for the number of
// views; one answer larger than the whole bound is given to the requests
// that waited for it and not kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class TZrDbWorker;

struct TZrApiAnswer {
    int status = 200;
    std::string body; // JSON
};

class TZrViewCache {
public:
    TZrViewCache(TZrDbWorker& worker, std::chrono::milliseconds maxAge, std::size_t maxBytes);

    // The answer for `view` (a canonical form of the request), computed by
    // `compute` on the database thread when there is no fresh one. 503 only
    // when the monitor stops.
    TZrApiAnswer Get(const std::string& view, const std::function<TZrApiAnswer()>& compute);

private:
    using TClock = std::chrono::steady_clock;
    // One computation; the requests that wait for it hold it, so they get
    // its answer even when the view is forgotten meanwhile.
    struct TPending {
        bool done = false;
        TZrApiAnswer answer;
    };
    struct TEntry {
        std::shared_ptr<const TZrApiAnswer> answer; // null until computed once
        TClock::time_point at;
        std::shared_ptr<TPending> pending; // while a computation runs
        std::list<std::string>::iterator used;
        std::size_t bytes = 0;
    };
    using TEntries = std::map<std::string, TEntry>;

    TEntries::iterator Touch(const std::string& view);
    void Store(const std::string& view, const std::shared_ptr<TPending>& pending);
    void Evict();

    TZrDbWorker& worker_;
    const std::chrono::milliseconds maxAge_;
    const std::size_t maxBytes_;
    std::mutex mutex_;
    std::condition_variable computed_;
    TEntries entries_;
    std::list<std::string> used_; // the most recently used view first
    std::size_t bytes_ = 0;
};

// A JSON error answer: {"error": code, "message": message}.
TZrApiAnswer ZrApiError(int status, const std::string& code, const std::string& message);
