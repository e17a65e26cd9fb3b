/*
 * Refills the token bucket by the time elapsed since the last call, then spends one token when a
 * whole one is there.
 */
#include "MessageRate.h"

#include <algorithm>

bool TZrMessageRate::Take(TClock::time_point now)
{
    // A time equal to or earlier than the last call adds nothing and does not move `last_` back,
    // so a clock read out of order cannot add tokens.
    if (last_ && now > *last_)
        tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - *last_).count() * perSecond_);
    if (!last_ || now > *last_)
        last_ = now;
    if (tokens_ < 1.0)
        return false;
    tokens_ -= 1.0;
    return true;
}
