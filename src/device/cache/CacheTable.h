// The shared table behind every record cache and the four kinds of value it holds.
//
// Layout (little-endian): a header of layout version, layout size, record count and
// record size, then the records, then a check for each record. A record is 32 key bytes,
// the key length (0 marks a free record) and the 512-byte value. The table starts empty
// whenever no process holds it; a header that does not match this layout, or whose count
// or record size cannot be right, makes the table be rebuilt empty; a record that fails its
// check is dropped, so its key is read again from the card.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "device/cache/Cache.h"
#include "device/cache/RecordCheck.h"
#include "platform/NamedObjects.h"

struct CacheHeader {
    std::uint32_t layoutVersion;
    std::uint32_t layoutSize;
    std::uint32_t recordCount;
    std::uint32_t recordSize;
};
static_assert(sizeof(CacheHeader) == 16);

inline constexpr std::uint32_t kCacheLayoutVersion = 0x51584303;
inline constexpr std::uint32_t kCacheHeaderSize = sizeof(CacheHeader);
inline constexpr std::uint32_t kCacheKeyLengthOffset = kCacheKeySize;
inline constexpr std::uint32_t kCacheValueOffset = kCacheKeySize + 1;
static_assert(kCacheRecordSize == 545);

constexpr std::uint32_t CacheChecksOffset(std::uint32_t records) {
    return kCacheHeaderSize + records * kCacheRecordSize;
}

constexpr std::uint32_t CacheTableSize(std::uint32_t records) {
    return CacheChecksOffset(records) + records * sizeof(SharedRecordCheck);
}

// The name of the one mutex of all record caches.
inline constexpr char kCacheMutexName[] =
    "QXEC2C7B2ED3-327E-4091-9BDE-4C1D1D3EA370ShareMemoryMutexMutex";

// A record's value in the clear, wiped when it goes.
class CCacheValue {
public:
    CCacheValue() = default;
    ~CCacheValue();
    CCacheValue(const CCacheValue&) = delete;
    CCacheValue& operator=(const CCacheValue&) = delete;

    std::uint8_t* Data() { return m_bytes.data(); }

private:
    std::array<std::uint8_t, kCacheValueSize> m_bytes{};
};

class CCache : public ICache {
public:
    explicit CCache(std::uint32_t records) : m_dwRecords(records) {}
    ~CCache() override;
    CCache(const CCache&) = delete;
    CCache& operator=(const CCache&) = delete;

    // Opens or creates the table and the shared mutex.
    QXR Open(const char* name);

    QXR GetInfo(const std::uint8_t* key, std::uint32_t keyLength, void* out,
                std::uint32_t fieldId) override;
    QXR GetInfoEx(std::uint32_t offset, void* out, std::uint32_t fieldId) override;
    QXR GetInfoOfKey(const std::uint8_t* key, std::uint32_t keyLength, std::uint32_t* offset,
                     void* out, std::uint32_t fieldId) override;
    QXR ChangeInfoOfKey(const std::uint8_t* key, std::uint32_t keyLength, std::uint32_t* offset,
                        std::uint32_t fieldId,
                        const std::function<void(std::uint8_t* field)>& change) override;
    QXR SetInfo(const std::uint8_t* key, std::uint32_t keyLength, const void* value,
                std::uint32_t fieldId) override;
    QXR UpdateSessionKeyEntry(std::uint32_t offset, std::uint32_t operation,
                              const SessionKeyEntry* entry, std::uint32_t compareFlags,
                              std::uint32_t setFlags, std::uint32_t index) override;
    int Remove(const std::uint8_t* key, std::uint32_t keyLength) override;
    QXR ClearAll() override;
    void Release() override;
    int Find(const std::uint8_t* key, std::uint32_t keyLength, std::uint32_t* offset) override;
    QXR Lock() override;
    void Unlock() override;

protected:
    struct FieldSpan {
        std::uint32_t offset;
        std::uint32_t size;
    };
    // Where a field lies in the value; false for an id this kind does not have.
    virtual bool _Field(std::uint32_t fieldId, FieldSpan* span) const = 0;
    // The value of a record in the clear, and back; the PIN cache enciphers it.
    virtual QXR _LoadValue(const std::uint8_t* record, std::uint8_t* value);
    virtual QXR _StoreValue(std::uint8_t* record, const std::uint8_t* value);
    // A field of a record that passed its check, for GetInfoEx and GetInfoOfKey.
    virtual QXR _ReadRecord(const std::uint8_t* record, void* out, std::uint32_t fieldId);
    // The answer of SetInfo when no record can be made.
    virtual QXR _NoRoomStatus() const { return QXR_OBJECT_ERROR; }

    bool _Mapped() const { return m_pMemory != nullptr; }
    // The record starting at offset, or null when no record starts there or the record
    // failed its check and was dropped.
    std::uint8_t* _RecordAt(std::uint32_t offset);
    // Around every change of a record's bytes: the record fails its check in between.
    void _BeginChange(const std::uint8_t* record);
    void _EndChange(const std::uint8_t* record);

private:
    QXR _OpenStorage(const std::string& name);
    // The key's record through *offset, found again when it is no longer there; null when
    // the key has none.
    std::uint8_t* _RecordOfKey(const std::uint8_t* key, std::uint32_t keyLength,
                               std::uint32_t* offset);
    CacheHeader* _Header();
    // Rebuilds the table when its header cannot be trusted; under the lock.
    void _CheckHeader();
    void _Rebuild();
    // The header's count read once and bounded by the table, whatever another process
    // writes into the header meanwhile.
    std::uint32_t _RecordCount();
    // The position of the record with that key, or -1. A record of the key that fails its
    // check and later records of the same key are dropped.
    int _FindIndex(const std::uint8_t* key, std::uint32_t keyLength);
    static bool _HasKey(const std::uint8_t* record, const std::uint8_t* key,
                        std::uint32_t keyLength);
    // The position for a new record of that key, or -1 when the table is full.
    int _NewIndex(const std::uint8_t* key, std::uint32_t keyLength);
    std::uint8_t* _Record(int index);
    std::uint32_t _IndexOf(const std::uint8_t* record);
    SharedRecordCheck* _Check(const std::uint8_t* record);
    // A record that fails its check is cleared, free or used; false for it.
    bool _KeepIfIntact(std::uint8_t* record);
    void _Free(std::uint8_t* record);

    const std::uint32_t m_dwRecords;
    std::unique_ptr<CNamedSharedMemory> m_pMemory;
    std::unique_ptr<CNamedMutex> m_pMutex;
};

class CCacheDev final : public CCache {
public:
    CCacheDev() : CCache(8) {}
    QXR GetInfoEx(std::uint32_t offset, void* out, std::uint32_t fieldId) override;

protected:
    bool _Field(std::uint32_t fieldId, FieldSpan* span) const override;
    QXR _ReadRecord(const std::uint8_t* record, void* out, std::uint32_t fieldId) override;
};

class CCachePIN final : public CCache {
public:
    CCachePIN() : CCache(32) {}

protected:
    bool _Field(std::uint32_t fieldId, FieldSpan* span) const override;
    QXR _LoadValue(const std::uint8_t* record, std::uint8_t* value) override;
    QXR _StoreValue(std::uint8_t* record, const std::uint8_t* value) override;
};

class CCacheSessionKey final : public CCache {
public:
    CCacheSessionKey() : CCache(8) {}
    QXR GetInfoEx(std::uint32_t offset, void* out, std::uint32_t fieldId) override;
    QXR UpdateSessionKeyEntry(std::uint32_t offset, std::uint32_t operation,
                              const SessionKeyEntry* entry, std::uint32_t compareFlags,
                              std::uint32_t setFlags, std::uint32_t index) override;

protected:
    bool _Field(std::uint32_t fieldId, FieldSpan* span) const override;
    QXR _ReadRecord(const std::uint8_t* record, void* out, std::uint32_t fieldId) override;
};

class CCacheFormatInfo final : public CCache {
public:
    CCacheFormatInfo() : CCache(8) {}

protected:
    bool _Field(std::uint32_t fieldId, FieldSpan* span) const override;
    QXR _NoRoomStatus() const override { return QXR_INVALID_PARAM; }
};

// What the keys at the device paths answered to the identity commands, keyed by the path.
class CCacheDevIdentity final : public CCache {
public:
    CCacheDevIdentity() : CCache(8) {}

protected:
    bool _Field(std::uint32_t fieldId, FieldSpan* span) const override;
};
