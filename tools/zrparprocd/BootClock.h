// CLOCK_BOOTTIME in nanoseconds: the clock of the run lease, shared with the
// worker supervisor; it keeps counting through a suspend.
#pragma once

#include <cstdint>
#include <ctime>

inline std::uint64_t ZrBootTimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}
