// The record caches over a table another process wrote: every key the table names is looked
// up, read by key and by offset, removed; a new key is stored and read back, before and after
// the table is cleared.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "device/cache/Cache.h"
#include "device/cache/CacheTable.h"
#include "skf/SharedTableReaders.h"
#include "skf/SharedTableWriter.h"

namespace {

using Key = std::vector<std::uint8_t>;
using Value = std::array<std::uint8_t, kCacheValueSize>;

// One value the cache answers for an info id: where it starts in the record's value area and how
// many bytes it has.
struct Field {
    std::uint32_t id;
    std::uint32_t offset;
    std::uint32_t size;
};

struct CacheKind {
    const char* name;
    std::uint32_t records;
    std::vector<Field> fields;
    // The value is kept as it is given, so what a read answers can be compared with the table.
    bool plainValue;
};

// Any type not listed falls to the format-info cache. The PIN kind is not plain, so its reads by
// key are checked only for success.
CacheKind KindOf(std::uint32_t cacheType) {
    switch (cacheType) {
        case CACHE_TYPE_DEV:
            return {kDevCacheName,
                    8,
                    {{QX_CACHE_INFO_VALID, 0, 4},
                     {QX_CACHE_INFO_APPID, 4, 2},
                     {QX_CACHE_INFO_SESSION_COUNT, 8, 4},
                     {QX_CACHE_INFO_RW_SESSION_COUNT, 12, 4},
                     {QX_CACHE_INFO_FORMAT, 16, kCachedFormatSize},
                     {QX_CACHE_INFO_FILEATTRIBUTES, 56, kCachedFileAttributesSize}},
                    true};
        case CACHE_TYPE_PIN:
            return {kPINCacheName,
                    32,
                    {{QX_CACHE_INFO_PIN, 0, kCachedPINSize},
                     {QX_CACHE_INFO_PIN_VERIFIED, kCachedPINSize, 1}},
                    false};
        case CACHE_TYPE_SESSION_KEY:
            return {kSessionKeyCacheName, 8, {{0, 0, kSessionKeyEntriesSize}}, true};
        default:
            return {kFormatInfoCacheName, 8, {{0, 0, kFormatInfoRecordSize}}, true};
    }
}

// Records follow the header, so record i starts at kCacheHeaderSize + i * kCacheRecordSize; the
// checks area comes after the last record.
RecordLayout CacheLayout(std::uint32_t records) {
    return {kCacheHeaderSize, kCacheRecordSize, records, CacheChecksOffset(records)};
}

bool AllZero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// The checks run against the table as its writer left it.
class CCacheCheck {
public:
    CCacheCheck(ICache* cache, std::uint32_t cacheType, const TableBytes& written)
        : m_cache(cache),
          m_type(cacheType),
          m_kind(KindOf(cacheType)),
          m_layout(CacheLayout(m_kind.records)),
          m_written(written) {}

    // All checks against the written bytes run before anything is stored or removed. Only after
    // ClearAll must storing a new key succeed.
    bool Run() {
        const std::vector<Key> keys = WrittenKeys();
        for (const Key& key : keys)
            if (!LookUp(key)) return false;
        for (std::uint32_t i = 0; i < m_kind.records; ++i)
            if (!ReadAt(m_layout.OffsetOf(i))) return false;
        if (!RefusesOtherOffsets()) return false;
        if (!StoresAndReadsBack() || !Forgets(keys)) return false;
        if (m_cache->ClearAll() != QXR_OK) return false;
        return StoresAndReadsBack(true);
    }

private:
    // Key bytes start the record and their count sits at kCacheKeyLengthOffset; a count of 0 or
    // above kCacheKeySize is skipped. Damaged records are not excluded here, and a key may appear
    // twice.
    std::vector<Key> WrittenKeys() const {
        std::vector<Key> keys;
        for (std::uint32_t i = 0; i < m_kind.records; ++i) {
            const std::uint8_t* record = m_layout.Record(m_written, i);
            const std::uint32_t length = record[kCacheKeyLengthOffset];
            if (length == 0 || length > kCacheKeySize) continue;
            keys.emplace_back(record, record + length);
        }
        return keys;
    }

    // The written record at offset, when a read there may answer it: intact and of the key.
    const std::uint8_t* WrittenRecord(std::uint32_t offset, const Key* key) const {
        // Only a record start is answerable: kCacheHeaderSize + 2 * kCacheRecordSize gives index
        // 2, while kCacheHeaderSize + 1 gives null.
        if (offset < kCacheHeaderSize || (offset - kCacheHeaderSize) % kCacheRecordSize != 0)
            return nullptr;
        const std::uint32_t index = (offset - kCacheHeaderSize) / kCacheRecordSize;
        if (index >= m_kind.records || !m_layout.Intact(m_written, index)) return nullptr;
        const std::uint8_t* record = m_layout.Record(m_written, index);
        // With a key, the length byte and the leading bytes must both match it; a null key skips
        // this test.
        if (key && (record[kCacheKeyLengthOffset] != key->size() ||
                    !std::equal(key->begin(), key->end(), record)))
            return nullptr;
        return record;
    }

    bool LookUp(const Key& key) {
        std::uint32_t offset = 0;
        // Find answers 1 when found; otherwise the offset must be set to kCacheNoRecord.
        const bool found = m_cache->Find(key.data(), key.size(), &offset) == 1;
        if (!found) return offset == kCacheNoRecord;
        const std::uint8_t* record = WrittenRecord(offset, &key);
        if (!record) return false;
        for (const Field& field : m_kind.fields) {
            Value value{};
            if (m_cache->GetInfo(key.data(), key.size(), value.data(), field.id) != QXR_OK)
                return false;
            // Compared bytes come from the value area, at the field's offset within it.
            if (m_kind.plainValue && !std::equal(value.begin(), value.begin() + field.size,
                                                 record + kCacheValueOffset + field.offset))
                return false;
        }
        return true;
    }

    // A read by offset answers an intact record as written, or a free record's zeros.
    bool ReadAt(std::uint32_t offset) {
        // The PIN cache is not read by offset.
        if (m_type == CACHE_TYPE_PIN) return true;
        for (const Field& field : m_kind.fields) {
            Value value{};
            // A refused read or an all-zero field passes as a free record; any other value needs
            // an intact written record with the same bytes.
            if (m_cache->GetInfoEx(offset, value.data(), field.id) != QXR_OK) continue;
            if (AllZero(value.data(), field.size)) continue;
            const std::uint8_t* record = WrittenRecord(offset, nullptr);
            if (!record || !std::equal(value.begin(), value.begin() + field.size,
                                       record + kCacheValueOffset + field.offset))
                return false;
        }
        if (m_type != CACHE_TYPE_SESSION_KEY) return true;
        return UpdatesSessionKeyEntry(offset);
    }

    // A state set through the record is read back from it.
    bool UpdatesSessionKeyEntry(std::uint32_t offset) {
        // The index runs one past the last entry, so success at kSessionKeyEntryCount fails the
        // check. Each update that succeeds must show SESSION_KEY_LOADED in that entry when all
        // entries are read with id 0.
        const SessionKeyEntry entry{1, 2, 3, SESSION_KEY_LOADED, {}};
        for (std::uint32_t index = 0; index <= kSessionKeyEntryCount; ++index) {
            const QXR status = m_cache->UpdateSessionKeyEntry(
                offset, SESSION_KEY_COMPARE_AND_SET, &entry, 0, SESSION_KEY_SET_STATE, index);
            if (status != QXR_OK) continue;
            if (index == kSessionKeyEntryCount) return false;
            SessionKeyEntry entries[kSessionKeyEntryCount] = {};
            if (m_cache->GetInfoEx(offset, entries, 0) != QXR_OK) return false;
            if (entries[index].state != SESSION_KEY_LOADED) return false;
        }
        return true;
    }

    bool RefusesOtherOffsets() {
        const std::uint32_t records = m_kind.records;
        // None of these is a record start inside the record area: the header, one byte past it,
        // one past the last record, the checks area, the table's end, large values and
        // kCacheNoRecord. Every kind must refuse both a read and an entry update at each of them.
        for (std::uint32_t offset :
             {0u, 1u, kCacheHeaderSize - 1, kCacheHeaderSize + 1, m_layout.OffsetOf(records),
              CacheChecksOffset(records), CacheTableSize(records), 0x7FFFFFFFu, kCacheNoRecord - 1,
              kCacheNoRecord}) {
            Value value{};
            if (m_cache->GetInfoEx(offset, value.data(), m_kind.fields[0].id) == QXR_OK)
                return false;
            const SessionKeyEntry entry{};
            if (m_cache->UpdateSessionKeyEntry(offset, SESSION_KEY_SET, &entry, 0, 0, 0) == QXR_OK)
                return false;
        }
        return true;
    }

    // A new key's value reads back; only a full table may refuse it, and not once cleared.
    bool StoresAndReadsBack(bool cleared = false) {
        static const std::string kNewKey = "RECORDS-NEW-KEY-01";
        const Key key(kNewKey.begin(), kNewKey.end());
        const Field& field = m_kind.fields[0];
        Value stored{};
        // The value counts up from 1, so a 4-byte field is stored as 1, 2, 3, 4.
        for (std::uint32_t i = 0; i < field.size; ++i) stored[i] = static_cast<std::uint8_t>(i + 1);
        // A refusal passes only before the table is cleared, when it may be full.
        if (m_cache->SetInfo(key.data(), key.size(), stored.data(), field.id) != QXR_OK)
            return !cleared;
        Value read{};
        if (m_cache->GetInfo(key.data(), key.size(), read.data(), field.id) != QXR_OK ||
            !std::equal(read.begin(), read.begin() + field.size, stored.begin()))
            return false;
        std::uint32_t offset = 0;
        // The stored key must land on a record start inside the record area.
        return m_cache->Find(key.data(), key.size(), &offset) == 1 && offset >= kCacheHeaderSize &&
               offset < m_layout.OffsetOf(m_kind.records) &&
               (offset - kCacheHeaderSize) % kCacheRecordSize == 0;
    }

    // A removed key is found no more.
    bool Forgets(const std::vector<Key>& keys) {
        for (const Key& key : keys) {
            // The status of Remove is ignored; only Find and GetInfo afterwards decide the check.
            m_cache->Remove(key.data(), key.size());
            std::uint32_t offset = 0;
            if (m_cache->Find(key.data(), key.size(), &offset) != 0) return false;
            Value value{};
            if (m_cache->GetInfo(key.data(), key.size(), value.data(), m_kind.fields[0].id) ==
                QXR_OK)
                return false;
        }
        return true;
    }

    ICache* m_cache;
    const std::uint32_t m_type;
    const CacheKind m_kind;
    const RecordLayout m_layout;
    // Refers to the caller's table, which must outlive the check.
    const TableBytes& m_written;
};

}  // namespace

bool ReadRecordCacheTable(std::uint32_t cacheType, const std::uint8_t* data, std::size_t size,
                          bool sealed) {
    const CacheKind kind = KindOf(cacheType);
    const RecordLayout layout = CacheLayout(kind.records);
    TableBytes table = TableFromInput(data, size, layout.TableSize());
    // Sealing covers only records whose key length byte is not zero.
    if (sealed)
        layout.Seal(&table,
                    [](const std::uint8_t* record) { return record[kCacheKeyLengthOffset] != 0; });
    // The writer publishes the table under the kind's name and the cache mutex; the check fails if
    // it cannot hold them.
    CTableWriter writer(kind.name, {kCacheMutexName}, table);
    if (!writer.Holds()) return false;
    ICache* cache = nullptr;
    // The status is ignored, and a null cache fails the check.
    ICache::CreateCache(&cache, kind.name, cacheType);
    if (!cache) return false;
    const bool held = CCacheCheck(cache, cacheType, table).Run();
    // The cache is released before the writer goes out of scope, so the table is still held while
    // the cache closes.
    cache->Release();
    return held;
}
