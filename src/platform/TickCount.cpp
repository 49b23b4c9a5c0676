/*
 * Milliseconds of the monotonic clock, cut to 32 bits, so the count wraps about every 49.7 days.
 */
#include "platform/TickCount.h"

#include <time.h>

std::uint32_t GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    return static_cast<std::uint32_t>(milliseconds);
}
