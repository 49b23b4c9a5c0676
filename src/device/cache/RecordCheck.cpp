#include "device/cache/RecordCheck.h"

#include <atomic>
#include <cstring>

namespace {

constexpr std::uint32_t kRecordCheckVersion = 0x51584B02;
constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// FNV-1a over 64-bit words in four lanes, which the processor runs side by side, then the
// lanes and the last bytes into one state, folded to 32 bits. Each step is a bijection of
// its lane's state, so a changed word always changes the state; the fold and exchanged
// bytes leave only chance.
std::uint32_t Checksum(const std::uint8_t* bytes, std::size_t size) {
    constexpr std::size_t kLanes = 4;
    constexpr std::size_t kWord = sizeof(std::uint64_t);
    std::uint64_t lanes[kLanes] = {kFnvOffsetBasis, kFnvOffsetBasis + 1, kFnvOffsetBasis + 2,
                                   kFnvOffsetBasis + 3};
    std::size_t at = 0;
    for (; at + kLanes * kWord <= size; at += kLanes * kWord) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, bytes + at + lane * kWord, kWord);
            lanes[lane] = (lanes[lane] ^ word) * kFnvPrime;
        }
    }
    std::uint64_t hash = lanes[0];
    for (std::size_t lane = 1; lane < kLanes; ++lane) hash = (hash ^ lanes[lane]) * kFnvPrime;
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
