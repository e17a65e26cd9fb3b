// The rate of worker messages that reach the daemon's log (MessageRate.h), on
// a clock of the test's own.
#include "MessageRate.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(MessageRate, ABurstThenTheRateAndNeverMoreThanABurstSaved)
{
    TZrMessageRate rate(3, 2); // 3 at once, then 2 a second
    const TZrMessageRate::TClock::time_point t0{};
    int taken = 0;
    for (int i = 0; i < 100; ++i)
        taken += rate.Take(t0) ? 1 : 0;
    EXPECT_EQ(taken, 3) << "a flood at one moment gets the burst only";
    EXPECT_FALSE(rate.Take(t0 + 400ms));
    EXPECT_TRUE(rate.Take(t0 + 600ms)) << "half a second earns one";
    EXPECT_FALSE(rate.Take(t0 + 700ms));

    // A long quiet time saves up no more than the burst.
    taken = 0;
    for (int i = 0; i < 100; ++i)
        taken += rate.Take(t0 + 1h) ? 1 : 0;
    EXPECT_EQ(taken, 3);
    // A clock that goes back earns nothing.
    EXPECT_FALSE(rate.Take(t0 + 30min));
    EXPECT_FALSE(rate.Take(t0 + 1h));
}
