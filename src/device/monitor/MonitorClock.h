// The device-change monitor's time: a steady millisecond clock and its one way of waiting.
// Tests put a clock of their own in its place, so the monitor runs on their time and every
// delay can be checked without sleeping.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

class IMonitorClock {
public:
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};

    virtual ~IMonitorClock() = default;
    // Milliseconds; only differences mean something.
    virtual std::uint64_t Now() = 0;
    // Returns when one of fds is ready, with its revents set, or once the clock has reached
    // deadline; kNever waits without limit.
    virtual void Wait(pollfd* fds, std::size_t count, std::uint64_t deadline) = 0;
};

// The clock of the running system, shared by every monitor of the process.
IMonitorClock* SteadyMonitorClock();
