/*
 * Takes the wall clock as microseconds since the Unix epoch and prints such a count as a UTC ISO
 * 8601 string with six fraction digits.
 */
#include "ZrDateTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

TZrDateTime TZrDateTime::Current() noexcept
{
    using namespace std::chrono;
    return TZrDateTime(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

std::string TZrDateTime::ToIsoString() const
{
    std::int64_t secs = us_ / 1000000;
    std::int64_t frac = us_ % 1000000;
    // Division truncates toward zero, so times before the epoch are floored here instead: -1 us
    // gives secs -1 and frac 999999, which prints as 23:59:59.999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
    return buf;
}
