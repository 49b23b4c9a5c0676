#include "skf/SharedRecordsInput.h"

#include <cstring>
#include <string>

#include "device/ExchangeCounter.h"
#include "device/cache/Cache.h"
#include "platform/Log.h"
#include "skf/SharedTableReaders.h"
#include "skf/SharedTableWriter.h"

// The counter is used only under its own layout; an exchange never counts 0.
bool ReadExchangeCounterTable(const std::uint8_t* data, std::size_t size) {
    static const std::string kPath = "/dev/hidraw-records";
    const TableBytes bytes = TableFromInput(data, size, sizeof(ExchangeCountLayout));
    std::uint32_t header[2] = {};
    std::memcpy(header, bytes.data(), sizeof(header));
    const bool ownLayout =
        header[0] == kExchangeCountLayoutVersion && header[1] == sizeof(ExchangeCountLayout);
    CTableWriter writer(ExchangeCounterName(kPath), {}, bytes);
    CExchangeCounter counter;
    if (!writer.Holds() || counter.Open(kPath) != ownLayout) return false;
    const std::uint64_t count = counter.Advance();
    if (!ownLayout) return count == 0 && !counter.StandsAt(count);
    return count != 0 && counter.StandsAt(count) && !counter.StandsAt(0) &&
           counter.Advance() != count;
}

namespace {

enum Table : std::uint8_t {
    kDevCache,
    kPinCache,
    kSessionKeyCache,
    kFormatInfoCache,
    kFileCache,
    kLargeFileIndex,
    kExchangeCounter,
    kObjectChanges,
    kSlots,
    kShortDevNames,
    kTableCount
};

bool ReadTable(std::uint8_t kind, const std::uint8_t* table, std::size_t length) {
    const bool sealed = (kind & kSharedRecordsSealed) != 0;
    switch ((kind & ~kSharedRecordsSealed) % kTableCount) {
        case kDevCache:
            return ReadRecordCacheTable(CACHE_TYPE_DEV, table, length, sealed);
        case kPinCache:
            return ReadRecordCacheTable(CACHE_TYPE_PIN, table, length, sealed);
        case kSessionKeyCache:
            return ReadRecordCacheTable(CACHE_TYPE_SESSION_KEY, table, length, sealed);
        case kFormatInfoCache:
            return ReadRecordCacheTable(CACHE_TYPE_FORMAT_INFO, table, length, sealed);
        case kFileCache:
            return ReadFileCacheTable(table, length, sealed);
        case kLargeFileIndex:
            return ReadLargeFileIndexTable(table, length, sealed);
        case kExchangeCounter:
            return ReadExchangeCounterTable(table, length);
        case kObjectChanges:
            return ReadObjectChangeTable(table, length);
        case kSlots:
            return ReadSlotTable(table, length);
        default:
            return ReadShortDevNameTable(table, length);
    }
}

}  // namespace

bool ReadSharedRecordsInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    // The logger, made first, keeps the mutex name it has in every process.
    CLogger::GetInstance();
    CProcessNamePrefix prefix;
    const bool held = ReadTable(data[0], data + 1, size - 1);
    if (!held) RemoveProcessMutexNames();
    return held;
}
