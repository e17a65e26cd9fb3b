// Points in time of the core utility library.
#pragma once

#include "ZrCoreExport.h"

#include <cstdint>
#include <string>

// Microseconds since 1970-01-01 00:00 UTC in one 8-byte value; the zero value
// stands for "not set".
class ZRCOREUTILS_EXPORT TZrDateTime {
public:
    constexpr TZrDateTime() noexcept = default;
    constexpr explicit TZrDateTime(std::int64_t microseconds) noexcept : us_(microseconds) {}

    static TZrDateTime Current() noexcept;

    constexpr std::int64_t Microseconds() const noexcept { return us_; }
    constexpr bool IsZero() const noexcept { return us_ == 0; }

    // "2026-12-12T23:58:33.123456Z" (UTC).
    std::string ToIsoString() const;

    constexpr bool operator==(TZrDateTime o) const noexcept { return us_ == o.us_; }
    constexpr bool operator!=(TZrDateTime o) const noexcept { return us_ != o.us_; }
    constexpr bool operator<(TZrDateTime o) const noexcept { return us_ < o.us_; }
    constexpr bool operator<=(TZrDateTime o) const noexcept { return us_ <= o.us_; }

private:
    std::int64_t us_ = 0;
};
static_assert(sizeof(TZrDateTime) == 8, "TZrDateTime is an 8-byte value");
