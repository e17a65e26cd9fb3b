// The bound on the passes that notifications wake (WakeLimit.h), on a clock
// of the test's own: a flood on two channels, and what a single hint gets.
#include "WakeLimit.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

using TClock = TZrWakeLimit::TClock;

// The daemon's side: a pass at once, or one timer per channel for the later
// pass. Records when each channel's passes ran.
struct TWakeDriver {
    TZrWakeLimit limit{50ms};
    std::map<std::string, std::optional<TClock::time_point>> timers;
    std::map<std::string, std::vector<TClock::time_point>> passes;

    void Notify(const std::string& channel, TClock::time_point now)
    {
        FireTimers(now);
        std::chrono::milliseconds delay{-1};
        switch (limit.Notified(channel, now, delay)) {
        case TZrWakeLimit::TWake::Now:
            passes[channel].push_back(now);
            break;
        case TZrWakeLimit::TWake::Later:
            ASSERT_GT(delay.count(), 0);
            ASSERT_LE(delay, 50ms);
            ASSERT_FALSE(timers[channel]) << "two timers for one channel";
            timers[channel] = now + delay;
            break;
        case TZrWakeLimit::TWake::Pending:
            ASSERT_TRUE(timers[channel]);
            break;
        }
    }

    void FireTimers(TClock::time_point now)
    {
        for (auto& [channel, at] : timers)
            if (at && *at <= now) {
                limit.LateWake(channel, *at);
                passes[channel].push_back(*at);
                at.reset();
            }
    }
};

TEST(WakeLimitTest, AFloodWakesAtMostOnePassPerGapAndChannelAndTheLastHintIsNotLost)
{
    TWakeDriver driver;
    const TClock::time_point t0{};
    // 1,000 notifications a second on each channel, for a second.
    for (int ms = 0; ms < 1000; ++ms)
        for (const char* channel : {"zrpp_server", "zrpp_computer_7"})
            driver.Notify(channel, t0 + std::chrono::milliseconds(ms));
    driver.FireTimers(t0 + 2s);

    for (const char* channel : {"zrpp_server", "zrpp_computer_7"}) {
        const std::vector<TClock::time_point>& passes = driver.passes[channel];
        EXPECT_LE(passes.size(), 1000u / 50 + 1) << channel;
        EXPECT_GE(passes.size(), 1000u / 50) << channel << ": the hints were dropped, not merged";
        for (std::size_t i = 1; i < passes.size(); ++i)
            EXPECT_GE(passes[i] - passes[i - 1], 50ms) << channel << " pass " << i;
        // The last notification came at 999 ms: a pass follows it.
        EXPECT_GE(passes.back(), t0 + 999ms) << channel;
        EXPECT_EQ(driver.limit.Woken(channel), static_cast<long long>(passes.size()));
    }
    // Only the first of each channel woke its pass at once.
    EXPECT_EQ(driver.limit.HeldBack(), 2000 - 2);
    EXPECT_EQ(driver.limit.Summary(), "zrpp_computer_7 " + std::to_string(driver.limit.Woken("zrpp_computer_7")) +
                                          ", zrpp_server " + std::to_string(driver.limit.Woken("zrpp_server")));
}

TEST(WakeLimitTest, ASingleHintWakesAPassAtOnceAndChannelsDoNotHoldEachOtherBack)
{
    TZrWakeLimit limit(50ms);
    const TClock::time_point t0{};
    std::chrono::milliseconds delay{0};
    EXPECT_EQ(limit.Summary(), "none");
    EXPECT_EQ(limit.Notified("zrpp_server", t0, delay), TZrWakeLimit::TWake::Now);
    EXPECT_EQ(limit.Notified("zrpp_computer_1", t0 + 1ms, delay), TZrWakeLimit::TWake::Now);
    EXPECT_EQ(limit.Notified("zrpp_server", t0 + 50ms, delay), TZrWakeLimit::TWake::Now);
    EXPECT_EQ(limit.Notified("zrpp_server", t0 + 60ms, delay), TZrWakeLimit::TWake::Later);
    EXPECT_EQ(delay, 40ms);
    EXPECT_EQ(limit.Notified("zrpp_server", t0 + 70ms, delay), TZrWakeLimit::TWake::Pending);
    // A timer that fires a little early still counts from where it was due.
    limit.LateWake("zrpp_server", t0 + 99ms);
    EXPECT_EQ(limit.Notified("zrpp_server", t0 + 140ms, delay), TZrWakeLimit::TWake::Later);
    EXPECT_EQ(delay, 10ms);
    EXPECT_EQ(limit.Woken("zrpp_server"), 3);
    EXPECT_EQ(limit.HeldBack(), 3);
    EXPECT_EQ(limit.Woken("zrpp_nobody"), 0);
}

} // namespace
