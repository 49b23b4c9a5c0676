// The count of command exchanges with one key, shared by every process of the user that
// opens the key's path: each exchange advances it under the device mutex, so a count that
// still stands where this process's last exchange left it means no other process of the
// user has talked to the key since.
//
// Layout (little-endian): layout version, layout size, then the count. The memory starts at
// zero whenever no process holds it; a layout that does not match leaves the counter out of
// use, and an object without it never reports the key untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/NamedObjects.h"

struct ExchangeCountLayout {
    std::uint32_t layoutVersion;
    std::uint32_t layoutSize;
    std::atomic<std::uint64_t> count;
};
static_assert(sizeof(ExchangeCountLayout) == 16);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

inline constexpr std::uint32_t kExchangeCountLayoutVersion = 0x51584501;

class CExchangeCounter {
public:
    // Opens or makes the counter of the key at path; false when it cannot be had.
    bool Open(const std::string& path);
    void Close() { m_pMemory.reset(); }

    // Under the device mutex, before the command goes out: the count with this exchange,
    // which the caller keeps as its own last one. 0 without a counter.
    std::uint64_t Advance();
    // True when the count still stands at last, a value Advance answered.
    bool StandsAt(std::uint64_t last) const;

private:
    ExchangeCountLayout* _Layout() const;

    std::unique_ptr<CNamedSharedMemory> m_pMemory;
};

// The name of the counter's memory for a device path, in the manner of the device mutex.
std::string ExchangeCounterName(const std::string& path);
