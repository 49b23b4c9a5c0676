// How long the HID transport waits for a key's answer, steered by the time mode of each
// exchange: bits 0-3 the polling's time limit (and with bits 24-27 = 2 the delay
// schedule), bits 24-27 the pre-read wait's rule and the schedule, bits 28-31 the slow
// pre-read rule.
#pragma once

#include <cstdint>

// The wait before the first read of an answer, in units of 0.7 ms.
std::uint32_t PreReadWaitUnits(std::uint32_t timeMode, std::uint32_t apduLength);
inline constexpr std::uint32_t kPreReadUnitMicroseconds = 700;

// The delay planned after read number poll (0-based) found no answer.
std::uint32_t PollDelayMs(std::uint32_t timeMode, std::uint32_t poll);
// The planned delay after a read that timed out.
inline constexpr std::uint32_t kReadTimeoutDelayMs = 1000;
// The wait before a read-back after a write that timed out.
inline constexpr std::uint32_t kWriteTimeoutWaitMs = 200;

// The sum of planned delays at which the polling gives up.
std::uint32_t PollTimeLimitMs(std::uint32_t timeMode);

// How the transport waits; tests count the waits instead.
class IHidWaiter {
public:
    virtual ~IHidWaiter() = default;
    virtual void Wait(std::uint32_t microseconds) = 0;
};

// Sleeps for the time asked, with the grain of the system's high-resolution timer.
class CHidSleeper : public IHidWaiter {
public:
    void Wait(std::uint32_t microseconds) override;
};
