#include "device/cache/RecordCheck.h"

#include <atomic>
#include <cstring>

namespace {

constexpr std::uint32_t kRecordCheckVersion = 0x51584B02;
constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// FNV-1a over 64-bit words, folded to 32 bits. Each step is a bijection of the 64-bit state,
// so a changed word always changes the state; the fold and exchanged bytes leave only chance.
std::uint32_t Checksum(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t hash = kFnvOffsetBasis;
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        hash = (hash ^ word) * kFnvPrime;
    }
    for (; at < size; ++at) hash = (hash ^ bytes[at]) * kFnvPrime;
    return static_cast<std::uint32_t>(hash ^ hash >> 32);
}

}  // namespace

void BreakRecordCheck(SharedRecordCheck* check) {
    check->version = 0;
    // The record's bytes change only after the check is broken.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void SealRecord(const std::uint8_t* record, std::size_t size, SharedRecordCheck* check) {
    const std::uint32_t checksum = Checksum(record, size);
    // The check is written after the record's bytes.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    check->checksum = checksum;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    check->version = kRecordCheckVersion;
}

bool RecordIntact(const std::uint8_t* record, std::size_t size, const SharedRecordCheck& check) {
    return check.version == kRecordCheckVersion && check.checksum == Checksum(record, size);
}
