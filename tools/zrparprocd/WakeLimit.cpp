/*
 * Keeps, per channel, when its last woken pass ran and whether a delayed pass is due. Notified
 * answers Now, Later or Pending. Only LateWake clears the due mark, so the caller must call it
 * once the Later delay has passed.
 */
#include "WakeLimit.h"

#include <algorithm>

TZrWakeLimit::TWake TZrWakeLimit::Notified(const std::string& channel, TClock::time_point now,
                                           std::chrono::milliseconds& delay)
{
    TChannel& c = channels_[channel];
    if (c.due) {
        ++heldBack_;
        return TWake::Pending;
    }
    if (!c.heard || now - c.last >= gap_) {
        c.heard = true;
        c.last = now;
        ++c.woken;
        return TWake::Now;
    }
    c.due = true;
    ++heldBack_;
    // With a 10 ms gap, a pass at t=100 and a notification at t=104, the delay is 100+10-104 = 6
    // ms, rounded up.
    delay = std::chrono::ceil<std::chrono::milliseconds>(c.last + gap_ - now);
    return TWake::Later;
}

void TZrWakeLimit::LateWake(const std::string& channel, TClock::time_point now)
{
    TChannel& c = channels_[channel];
    c.due = false;
    // Never sooner than a gap after the last: a timer that fires early
    // counts from where it should have fired.
    c.last = std::max(now, c.last + gap_);
    ++c.woken;
}

long long TZrWakeLimit::Woken(const std::string& channel) const
{
    const auto found = channels_.find(channel);
    return found == channels_.end() ? 0 : found->second.woken;
}

std::string TZrWakeLimit::Summary() const
{
    std::string text;
    for (const auto& [name, c] : channels_)
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(c.woken);
    return text.empty() ? "none" : text;
}
