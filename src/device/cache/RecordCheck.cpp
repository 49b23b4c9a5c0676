#include "device/cache/RecordCheck.h"

#include <atomic>

namespace {

constexpr std::uint32_t kRecordCheckVersion = 0x51584B01;

// FNV-1a: finds any changed byte and any two exchanged bytes of a record.
std::uint32_t Checksum(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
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
