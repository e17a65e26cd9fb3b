/*
 * Keeps one answer per view name, computed on the database worker and reused until it is maxAge
 * old; concurrent requests for the same view share one computation. Get touches the entry, then
 * returns a fresh answer, joins a pending computation or posts a new one. The posted task fills
 * its TPending and calls Store under mutex_, which records the answer and evicts the least
 * recently used entries until the counted bytes fit maxBytes. mutex_ guards the map, the use list,
 * the byte count and every pending.
 */
#include "ViewCache.h"

#include "DbWorker.h"
#include "MonitorJson.h"

namespace {

// What a kept view costs besides its text and answer: the map's and the
// list's nodes, the answer's block.
constexpr std::size_t kEntryOverhead = 256;

} // namespace

TZrViewCache::TZrViewCache(TZrDbWorker& worker, std::chrono::milliseconds maxAge, std::size_t maxBytes)
    : worker_(worker), maxAge_(maxAge), maxBytes_(maxBytes)
{
}

TZrViewCache::TEntries::iterator TZrViewCache::Touch(const std::string& view)
{
    auto it = entries_.find(view);
    if (it == entries_.end()) {
        it = entries_.emplace(view, TEntry()).first;
        used_.push_front(view);
        it->second.used = used_.begin();
        // The name is counted twice, once for the map key and once for the use list. A
        // 40-character name costs 336 bytes before an answer, and 10336 with a 10000-byte body.
        it->second.bytes = 2 * view.size() + kEntryOverhead;
        bytes_ += it->second.bytes;
    } else {
        used_.splice(used_.begin(), used_, it->second.used);
    }
    return it;
}

void TZrViewCache::Evict()
{
    // Eviction starts at the least recently used end. An entry that is still pending may be
    // evicted; its waiters still get the answer through their own pointer to the TPending.
    while (bytes_ > maxBytes_ && !used_.empty()) {
        const auto it = entries_.find(used_.back());
        bytes_ -= it->second.bytes;
        entries_.erase(it);
        used_.pop_back();
    }
}

void TZrViewCache::Store(const std::string& view, const std::shared_ptr<TPending>& pending)
{
    const auto it = entries_.find(view);
    if (it == entries_.end() || it->second.pending != pending)
        return; // forgotten meanwhile: its waiters have the answer
    TEntry& entry = it->second;
    entry.pending.reset();
    bytes_ -= entry.bytes;
    entry.answer = std::make_shared<const TZrApiAnswer>(pending->answer);
    entry.at = TClock::now();
    entry.bytes = 2 * view.size() + entry.answer->body.size() + kEntryOverhead;
    bytes_ += entry.bytes;
    Evict();
}

TZrApiAnswer TZrViewCache::Get(const std::string& view, const std::function<TZrApiAnswer()>& compute)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = Touch(view);
    TEntry& entry = it->second;
    // With maxAge 1000 ms, an answer made 400 ms ago is returned without touching the database.
    if (entry.answer && TClock::now() - entry.at < maxAge_)
        return *entry.answer;
    std::shared_ptr<TPending> pending = entry.pending;
    if (!pending) {
        pending = std::make_shared<TPending>();
        entry.pending = pending;
        const bool posted = worker_.Post([this, view, compute, pending] {
            TZrApiAnswer answer = compute();
            {
                std::lock_guard<std::mutex> done(mutex_);
                pending->answer = std::move(answer);
                pending->done = true;
                Store(view, pending);
            }
            computed_.notify_all();
        });
        // Posting fails once the worker is stopping. The pending is dropped so that no later Get
        // waits on it.
        if (!posted) {
            entry.pending.reset();
            return ZrApiError(503, "stopping", "the monitor is stopping");
        }
    }
    // New views may be added meanwhile (and this one forgotten): only the
    // pending computation is looked at from here on.
    Evict();
    // The wait wakes every 100 ms to check whether the worker has stopped, so a task that never
    // runs does not keep the request waiting.
    while (!pending->done) {
        computed_.wait_for(lock, std::chrono::milliseconds(100));
        if (!pending->done && worker_.Stopped())
            return ZrApiError(503, "stopping", "the monitor is stopping");
    }
    return pending->answer;
}

TZrApiAnswer ZrApiError(int status, const std::string& code, const std::string& message)
{
    TZrJson json = TZrJson::object();
    json["error"] = code;
    json["message"] = message;
    return {status, ZrJsonText(json)};
}
