// How many worker messages reach the daemon's log: a token bucket that holds
// at most `burst` lines and gains `perSecond` lines a second. A worker that
// sends more loses the rest, counted, instead of growing the log at its own
// pace.
#pragma once

#include <chrono>
#include <optional>

class TZrMessageRate {
public:
    using TClock = std::chrono::steady_clock;

    TZrMessageRate(double burst, double perSecond) : burst_(burst), perSecond_(perSecond), tokens_(burst) {}

    // Whether one more line may be logged at `now`; takes its token when so.
    bool Take(TClock::time_point now);

private:
    double burst_;
    double perSecond_;
    double tokens_;
    std::optional<TClock::time_point> last_;
};
