// One answer per view and second, shared by every viewer: the first request
// for a view whose answer is older than the maximum age has it computed on
// the database thread; every request for the same view meanwhile waits for
// that one and gets the same answer. So the load on the database grows with
// the number of different views (bounded), never with the number of viewers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class TZrDbWorker;

struct TZrApiAnswer {
    int status = 200;
    std::string body; // JSON
};

class TZrViewCache {
public:
    TZrViewCache(TZrDbWorker& worker, std::chrono::milliseconds maxAge, std::size_t maxViews);

    // The answer for `view` (a canonical form of the request), computed by
    // `compute` on the database thread when there is no fresh one. 503 when
    // the monitor stops, or when more than maxViews views are asked for at
    // once.
    TZrApiAnswer Get(const std::string& view, const std::function<TZrApiAnswer()>& compute);

private:
    using TClock = std::chrono::steady_clock;
    struct TEntry {
        TZrApiAnswer answer;
        TClock::time_point at;
        bool has = false;
        bool computing = false;
    };
    void Prune(TClock::time_point now);

    TZrDbWorker& worker_;
    const std::chrono::milliseconds maxAge_;
    const std::size_t maxViews_;
    std::mutex mutex_;
    std::condition_variable computed_;
    std::map<std::string, TEntry> entries_;
};

// A JSON error answer: {"error": code, "message": message}.
TZrApiAnswer ZrApiError(int status, const std::string& code, const std::string& message);
