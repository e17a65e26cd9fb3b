/*
 * Keeps only the latest offered fraction and hands it out at most once per interval, measured from
 * the last value handed out.
 */
#include "ProgressThrottle.h"

#include <algorithm>

std::optional<double> TZrProgressThrottle::TakeDue(TClock::time_point now)
{
    if (!pending_ || (lastTaken_ && now - *lastTaken_ < interval_))
        return std::nullopt;
    lastTaken_ = now;
    return TakePending();
}

std::optional<double> TZrProgressThrottle::TakePending()
{
    std::optional<double> value;
    value.swap(pending_);
    return value;
}

int TZrProgressThrottle::MsUntilDue(TClock::time_point now) const
{
    if (!pending_)
        return -1;
    if (!lastTaken_)
        return 0;
    // Rounded up, so that waiting exactly this long makes TakeDue hand the value out; an overdue
    // value gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*lastTaken_ + interval_ - now).count();
    return static_cast<int>(std::max<long long>(left, 0));
}
