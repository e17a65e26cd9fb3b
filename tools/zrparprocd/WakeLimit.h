// The bound on the passes that notifications wake.
//
// Any login of the database may NOTIFY the daemons' channels (PostgreSQL has
// no right to take away for that), so a notification is only a hint: a pass
// at once, unless a notification of the same channel woke one less than
// kZrNotifiedPassGap ago; then one pass follows when that gap is over, for
// all the notifications of the channel in between. A flood of notifications
// thus wakes at most one pass per channel per gap (plus the one at its
// start); the polling passes go on as before.
#pragma once

#include <chrono>
#include <map>
#include <string>

// The least time between two passes woken by one channel.
constexpr std::chrono::milliseconds kZrNotifiedPassGap{10};

class TZrWakeLimit {
public:
    using TClock = std::chrono::steady_clock;

    enum class TWake {
        Now,    // run a pass now
        Later,  // run a pass after the delay given, then call LateWake
        Pending // a later pass is already due for this channel: nothing to do
    };

    explicit TZrWakeLimit(std::chrono::milliseconds gap = kZrNotifiedPassGap) : gap_(gap) {}

    // A notification of `channel` came at `now`. With Later, `delay` is set.
    TWake Notified(const std::string& channel, TClock::time_point now, std::chrono::milliseconds& delay);
    // The delayed pass of `channel` runs at `now`.
    void LateWake(const std::string& channel, TClock::time_point now);

    // Passes woken by `channel` so far (at once and later), and the
    // notifications held back: those that woke no pass at once.
    long long Woken(const std::string& channel) const;
    long long HeldBack() const { return heldBack_; }
    // Every channel heard so far, with its passes woken, as
    // "zrpp_computer_7 5, zrpp_server 3" (by name); "none" when no
    // notification came.
    std::string Summary() const;

private:
    struct TChannel {
        TClock::time_point last{};
        bool heard = false;
        bool due = false;
        long long woken = 0;
    };

    std::chrono::milliseconds gap_;
    std::map<std::string, TChannel> channels_;
    long long heldBack_ = 0;
};
