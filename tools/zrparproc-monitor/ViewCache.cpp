#include "ViewCache.h"

#include "DbWorker.h"
#include "MonitorJson.h"

TZrViewCache::TZrViewCache(TZrDbWorker& worker, std::chrono::milliseconds maxAge, std::size_t maxViews)
    : worker_(worker), maxAge_(maxAge), maxViews_(maxViews)
{
}

void TZrViewCache::Prune(TClock::time_point now)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.computing && now - it->second.at > 10 * maxAge_)
            it = entries_.erase(it);
        else
            ++it;
    }
}

TZrApiAnswer TZrViewCache::Get(const std::string& view, const std::function<TZrApiAnswer()>& compute)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const TClock::time_point now = TClock::now();
        auto it = entries_.find(view);
        if (it == entries_.end()) {
            Prune(now);
            if (entries_.size() >= maxViews_)
                return ZrApiError(503, "busy", "too many different views at once; try again");
            it = entries_.emplace(view, TEntry()).first;
        }
        TEntry& entry = it->second;
        if (entry.has && now - entry.at < maxAge_)
            return entry.answer;
        if (!entry.computing) {
            entry.computing = true;
            const bool posted = worker_.Post([this, view, compute] {
                TZrApiAnswer answer = compute();
                {
                    std::lock_guard<std::mutex> done(mutex_);
                    TEntry& e = entries_[view];
                    e.answer = std::move(answer);
                    e.at = TClock::now();
                    e.has = true;
                    e.computing = false;
                }
                computed_.notify_all();
            });
            if (!posted) {
                entry.computing = false;
                return ZrApiError(503, "stopping", "the monitor is stopping");
            }
        }
        computed_.wait_for(lock, std::chrono::milliseconds(100));
        if (worker_.Stopped())
            return ZrApiError(503, "stopping", "the monitor is stopping");
    }
}

TZrApiAnswer ZrApiError(int status, const std::string& code, const std::string& message)
{
    TZrJson json = TZrJson::object();
    json["error"] = code;
    json["message"] = message;
    return {status, ZrJsonText(json)};
}
