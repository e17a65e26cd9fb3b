// How often one task's progress is stored: at most once per interval (500 ms:
// two writes a second), and the latest value wins. A worker sends every change
// of its four-decimal fraction; the client offers each one here and stores
// only what TakeDue hands out, plus TakePending when the task ends.
#pragma once

#include <chrono>
#include <optional>

class TZrProgressThrottle {
public:
    using TClock = std::chrono::steady_clock;

    explicit TZrProgressThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(500))
        : interval_(interval)
    {
    }

    // Replaces any value not yet handed out.
    void Offer(double fraction) { pending_ = fraction; }
    // The value to store now: the pending one, when the interval since the
    // last value handed out has passed (the first one at once).
    std::optional<double> TakeDue(TClock::time_point now);
    // The pending value whatever the time (for the task's end).
    std::optional<double> TakePending();
    // Milliseconds until TakeDue hands out the pending value; -1 when none is
    // pending.
    int MsUntilDue(TClock::time_point now) const;

private:
    std::chrono::milliseconds interval_;
    std::optional<double> pending_;
    std::optional<TClock::time_point> lastTaken_;
};
