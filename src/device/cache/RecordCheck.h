// The check each record of a shared cache carries: a version and a checksum of the record's
// bytes, written after the bytes under the table's lock. A record changed by anything but its
// table, or left half written by a process that died holding the lock, fails it and is read
// again from the card.
#pragma once

#include <cstddef>
#include <cstdint>

struct SharedRecordCheck {
    std::uint32_t version;
    std::uint32_t checksum;
};
static_assert(sizeof(SharedRecordCheck) == 8);

// Before a record changes: it fails its check until sealed again.
void BreakRecordCheck(SharedRecordCheck* check);
// After it changed: the bytes as they are now pass.
void SealRecord(const std::uint8_t* record, std::size_t size, SharedRecordCheck* check);
bool RecordIntact(const std::uint8_t* record, std::size_t size, const SharedRecordCheck& check);
