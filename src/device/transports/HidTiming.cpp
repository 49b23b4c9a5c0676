/*
 * Derives a HID exchange's timing from the time mode word. Bits 0–3 select the poll time limit,
 * bits 24–27 the wait rule, and any nonzero bit in 28–31 the slow rule. PreReadWaitUnits turns the
 * mode and the APDU length into a count of wait units. PollDelayMs gives each poll's delay from
 * one of three tables, and PollTimeLimitMs gives the limit on polling. CHidSleeper::Wait sleeps
 * for microseconds.
 */
#include "device/transports/HidTiming.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

namespace {

constexpr std::uint32_t kSmallApdu = 240;  // frames below this wait little or not at all

// Key generation polls often after a long first wait; other commands poll at once a few
// times, then back off.
constexpr std::uint32_t kRsa2048Delays[] = {100, 100, 100, 20, 20, 10, 10, 2, 2};
constexpr std::uint32_t kKeyGenerationDelays[] = {2, 2, 2, 2, 2};
constexpr std::uint32_t kDefaultDelays[] = {0,  0,  0,   0,   1,   1,   1,   3,   3,   5,
                                            10, 20, 100, 500, 500, 500, 800, 800, 1000};

std::uint32_t TimeLimitNibble(std::uint32_t timeMode) { return timeMode & 0x0F; }
std::uint32_t WaitRule(std::uint32_t timeMode) { return (timeMode >> 24) & 0x0F; }
bool SlowRule(std::uint32_t timeMode) { return (timeMode >> 28) != 0; }

std::span<const std::uint32_t> DelaysFor(std::uint32_t timeMode) {
    // Wait rule 2 uses one of the two shorter tables, and limit nibble 3 chooses kRsa2048Delays
    // among them; every other rule uses kDefaultDelays.
    if (WaitRule(timeMode) != 2) return kDefaultDelays;
    if (TimeLimitNibble(timeMode) == 3) return kRsa2048Delays;
    return kKeyGenerationDelays;
}

}  // namespace

std::uint32_t PreReadWaitUnits(std::uint32_t timeMode, std::uint32_t apduLength) {
    const bool bSmall = apduLength + 3 < kSmallApdu;
    // The slow rule overrides the wait rule. For example, a 1000-byte APDU gives 1000 / 240 = 4,
    // times 30, which is 120.
    if (SlowRule(timeMode)) return bSmall ? 30 : apduLength / kSmallApdu * 30;
    switch (WaitRule(timeMode)) {
        case 1:
            // For example, 480 bytes give 480 / 240 * 2 = 4. With length 237, 237 + 3 is not below
            // 240, so 237 already counts as large and gives 0 * 2 = 0.
            return bSmall ? 0 : apduLength / kSmallApdu * 2;
        case 2:
            return TimeLimitNibble(timeMode) == 2 ? 150 : 500;
        default:
            return 0;
    }
}

std::uint32_t PollDelayMs(std::uint32_t timeMode, std::uint32_t poll) {
    const auto delays = DelaysFor(timeMode);
    // Polls past the end repeat the last entry: poll 25 of the default table gives 1000.
    return delays[std::min<std::size_t>(poll, delays.size() - 1)];
}

std::uint32_t PollTimeLimitMs(std::uint32_t timeMode) {
    switch (TimeLimitNibble(timeMode)) {
        case 2:
            return 25000;
        case 3:
            return 50000;
        default:
            return 15000;
    }
}

void CHidSleeper::Wait(std::uint32_t microseconds) {
    // A zero wait skips the sleep call.
    if (microseconds) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}
