/*
 * Holds a table of fixed-size records in named shared memory. The layout is a header, then
 * m_dwRecords records of key bytes, a key-length byte and a 512-byte value, then one
 * SharedRecordCheck per record. Open must come first, because it creates the shared mutex and maps
 * the table. Each public operation then takes the lock, checks the header, finds the key's record
 * by a linear scan and moves the value through _LoadValue and _StoreValue, which subclasses may
 * override. Field bounds come from the subclass's _Field. Each write of a record is bracketed by
 * _BeginChange and _EndChange, and a record that fails its check is freed when it is next met.
 */
#include "device/cache/CacheTable.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "platform/SecureMemory.h"
#include "platform/SharedLockWait.h"

namespace {

// One mutex guards the records of every cache of the process.
CSharedLockWait g_recordsWait;

}  // namespace

// The value may hold cleartext, such as a deciphered PIN, so it is zeroed before the memory goes.
CCacheValue::~CCacheValue() { SecureZeroMemory(m_bytes.data(), m_bytes.size()); }

CCache::~CCache() {
    if (m_pMutex) {
        // The mapping is dropped while the shared mutex is held. When Open failed before creating
        // the mutex, the member's own destructor drops it instead.
        CScopedLock lock(this);
        m_pMemory.reset();
    }
}

QXR CCache::Open(const char* name) {
    if (!name) return QXR_INVALID_PARAM;
    // Every cache uses the same mutex name, so one lock covers all of them. It must exist before
    // the mapping, because mapping is done under it.
    QXR status = CNamedMutex::Create(kCacheMutexName, &m_pMutex);
    if (status != QXR_OK) {
        QXLOG_ERR("Create ShareMemory Mutex failed:  dwLastError = 0x%08x!", status);
        return status;
    }
    CScopedLock lock(this);
    // A timeout passes back the lock's own status, such as QXR_MUTEX_FAILED.
    if (!lock.Held()) return lock.Status();
    status = _OpenStorage(name);
    if (status != QXR_OK) {
        QXLOG_ERR("QXCreateFileMapping %s Failed. rv = 0x%08x", name, status);
        return status;
    }
    // A header that is foreign or damaged makes the whole table be rebuilt empty.
    _CheckHeader();
    return QXR_OK;
}

QXR CCache::_OpenStorage(const std::string& name) {
    // The size follows from m_dwRecords: header, records and checks.
    const std::uint32_t size = CacheTableSize(m_dwRecords);
    bool created = false;
    // With no process attached, nothing has seen the cards since: start empty.
    auto startEmpty = [size, &created](void* view) {
        std::memset(view, 0, size);
        created = true;
    };
    QXR status = CNamedSharedMemory::OpenAttached(name, size, startEmpty, &m_pMemory);
    // A mapping of the wrong size is removed and opened once more. A second failure is answered as
    // it is.
    if (status == QXR_DATA_LEN_RANGE) {
        // Left behind by a build with a smaller layout: make it again at our size.
        QXLOG_WRN("ShareMemory %s has another layout; it is made again.", name.c_str());
        CNamedSharedMemory::Remove(name);
        status = CNamedSharedMemory::OpenAttached(name, size, startEmpty, &m_pMemory);
    }
    if (status != QXR_OK) return status;
    if (created) QXLOG_DBG("  Create ShareMemory %s success!(Size:%u)", name.c_str(), size);
    return QXR_OK;
}

QXR CCache::Lock() {
    if (!m_pMutex) return QXR_FAILED;
    bool waited = false;
    // waited is set only when there really was a wait, so the warning below is skipped when no
    // wait took place.
    switch (g_recordsWait.Wait(m_pMutex.get(), &waited)) {
        case WaitResult::Acquired:
            return QXR_OK;
        case WaitResult::Abandoned:
            // A record its holder was changing fails its check and is dropped when met.
            QXLOG_WRN("Record cache lock was abandoned by its owner.");
            // An abandoned lock is still held by this caller, so the operation goes on.
            return QXR_OK;
        case WaitResult::Timeout:
            // The caller goes on without the records, as if they were not there.
            if (waited)
                QXLOG_WRN("Record cache lock kept past %u ms by another process.",
                          kSharedLockWaitMs);
            return QXR_MUTEX_FAILED;
        default:
            return QXR_FAILED;
    }
}

void CCache::Unlock() {
    if (m_pMutex) m_pMutex->Release();
}

// Frees the object, which CreateCache allocated on the heap. The pointer must not be used after
// this.
void CCache::Release() { delete this; }

CacheHeader* CCache::_Header() { return static_cast<CacheHeader*>(m_pMemory->Data()); }

void CCache::_CheckHeader() {
    const CacheHeader* header = _Header();
    // A fresh or foreign mapping (version or size not matching) is rebuilt without a warning. A
    // matching layout whose record count is over capacity, or whose record size is neither the
    // expected size nor zero with no records, is logged and then rebuilt.
    const bool layoutMatches = header->layoutVersion == kCacheLayoutVersion &&
                               header->layoutSize == CacheTableSize(m_dwRecords);
    const bool recordsPlausible = header->recordCount <= m_dwRecords &&
                                  (header->recordSize == kCacheRecordSize ||
                                   (header->recordSize == 0 && header->recordCount == 0));
    if (layoutMatches && recordsPlausible) return;
    if (layoutMatches)
        QXLOG_WRN("Record cache header damaged (%u records of %u bytes); cleared.",
                  header->recordCount, header->recordSize);
    _Rebuild();
}

// Clamped to capacity, so a scan never runs past the last record.
std::uint32_t CCache::_RecordCount() { return std::min(_Header()->recordCount, m_dwRecords); }

void CCache::_Rebuild() {
    // Zeros the header, every record and every check. A record count and size of zero then pass
    // _CheckHeader.
    std::memset(m_pMemory->Data(), 0, CacheTableSize(m_dwRecords));
    CacheHeader* header = _Header();
    header->layoutVersion = kCacheLayoutVersion;
    header->layoutSize = CacheTableSize(m_dwRecords);
}

// Does no bounds check; callers pass an index below the record count or the capacity.
std::uint8_t* CCache::_Record(int index) {
    return static_cast<std::uint8_t*>(m_pMemory->Data()) + kCacheHeaderSize +
           static_cast<std::uint32_t>(index) * kCacheRecordSize;
}

std::uint8_t* CCache::_RecordAt(std::uint32_t offset) {
    if (!m_pMemory || offset < kCacheHeaderSize) return nullptr;
    const std::uint32_t relative = offset - kCacheHeaderSize;
    // The offset must fall on a record boundary below capacity. With the 545-byte record, header
    // size + 1090 is index 2, while header size + 100 gives null. The record count is not
    // consulted here.
    if (relative % kCacheRecordSize != 0 || relative / kCacheRecordSize >= m_dwRecords) {
        return nullptr;
    }
    std::uint8_t* record = _Record(static_cast<int>(relative / kCacheRecordSize));
    return _KeepIfIntact(record) ? record : nullptr;
}

std::uint32_t CCache::_IndexOf(const std::uint8_t* record) {
    const auto* table = static_cast<const std::uint8_t*>(m_pMemory->Data());
    return static_cast<std::uint32_t>(record - table - kCacheHeaderSize) / kCacheRecordSize;
}

SharedRecordCheck* CCache::_Check(const std::uint8_t* record) {
    auto* table = static_cast<std::uint8_t*>(m_pMemory->Data());
    // The check array follows the records, and a record's check sits at the same index as the
    // record.
    return reinterpret_cast<SharedRecordCheck*>(table + CacheChecksOffset(m_dwRecords)) +
           _IndexOf(record);
}

// The check is broken before any byte changes. If the writer stops before _EndChange, the record
// then fails RecordIntact and is dropped.
void CCache::_BeginChange(const std::uint8_t* record) { BreakRecordCheck(_Check(record)); }

void CCache::_EndChange(const std::uint8_t* record) {
    SealRecord(record, kCacheRecordSize, _Check(record));
}

bool CCache::_KeepIfIntact(std::uint8_t* record) {
    // A free record is all zeros as freeing leaves it, or sealed by an update through its
    // offset; any other bytes in it were never written by a table.
    const bool empty =
        std::all_of(record, record + kCacheRecordSize, [](std::uint8_t b) { return b == 0; });
    if (empty || RecordIntact(record, kCacheRecordSize, *_Check(record))) return true;
    QXLOG_WRN("Record cache record %u failed its check; dropped.", _IndexOf(record));
    _Free(record);
    return false;
}

// The check is left broken, and the zeroed record passes as empty. recordCount does not shrink;
// _NewIndex reuses the slot because its key-length byte is 0.
void CCache::_Free(std::uint8_t* record) {
    _BeginChange(record);
    std::memset(record, 0, kCacheRecordSize);
}

int CCache::_FindIndex(const std::uint8_t* key, std::uint32_t keyLength) {
    // A key longer than 32 bytes, an empty key or a null key never matches.
    if (!key || keyLength == 0 || keyLength > kCacheKeySize) return -1;
    // The header is checked on every look-up, because another process may have damaged it since.
    _CheckHeader();
    const std::uint32_t count = _RecordCount();
    int found = -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* record = _Record(static_cast<int>(i));
        // Only the records of the key are checked: a record is checked when it is read or
        // written, never the whole table on every look-up.
        if (!_HasKey(record, key, keyLength) || !_KeepIfIntact(record)) continue;
        if (found < 0) {
            found = static_cast<int>(i);
            continue;
        }
        // A key has one record: a second one, which only another process can have left,
        // would keep the key's old value once the first changes or goes.
        QXLOG_WRN("Record cache record %u repeats record %d; dropped.", i, found);
        _Free(record);
    }
    return found;
}

bool CCache::_HasKey(const std::uint8_t* record, const std::uint8_t* key, std::uint32_t keyLength) {
    // Free records have length 0, and keys are at least 1 byte long, so free records never match.
    return record[kCacheKeyLengthOffset] == keyLength && std::memcmp(record, key, keyLength) == 0;
}

int CCache::_NewIndex(const std::uint8_t* key, std::uint32_t keyLength) {
    CacheHeader* header = _Header();
    const std::uint32_t count = _RecordCount();
    int index = -1;
    // The first freed slot among the records in use is taken.
    for (std::uint32_t i = 0; i < count && index < 0; ++i) {
        if (_Record(static_cast<int>(i))[kCacheKeyLengthOffset] == 0) index = static_cast<int>(i);
    }
    if (index < 0) {
        // With no freed slot, the table grows by one record. For example, 3 used records out of a
        // capacity of 8 give index 3 and a count of 4. A full table gives -1.
        if (count >= m_dwRecords) return -1;
        index = static_cast<int>(count);
        header->recordCount = count + 1;
        header->recordSize = kCacheRecordSize;
    }
    std::uint8_t* record = _Record(index);
    // The record stays unsealed until the caller's _EndChange, so a record that never receives a
    // value fails its check.
    _BeginChange(record);
    std::memset(record, 0, kCacheRecordSize);
    std::memcpy(record, key, keyLength);
    record[kCacheKeyLengthOffset] = static_cast<std::uint8_t>(keyLength);
    return index;
}

int CCache::Find(const std::uint8_t* key, std::uint32_t keyLength, std::uint32_t* offset) {
    // Set first, so every failure path leaves kCacheNoRecord.
    if (offset) *offset = kCacheNoRecord;
    CScopedLock lock(this);
    // A lock that is not held looks, to the caller, the same as a missing record.
    if (!lock.Held() || !m_pMemory) return 0;
    const int index = _FindIndex(key, keyLength);
    if (index < 0) return 0;
    if (offset) *offset = kCacheHeaderSize + static_cast<std::uint32_t>(index) * kCacheRecordSize;
    return 1;
}

int CCache::Remove(const std::uint8_t* key, std::uint32_t keyLength) {
    CScopedLock lock(this);
    if (!lock.Held() || !m_pMemory) return 0;
    const int index = _FindIndex(key, keyLength);
    if (index < 0) return 0;
    _Free(_Record(index));
    return 1;
}

QXR CCache::ClearAll() {
    CScopedLock lock(this);
    if (!lock.Held()) return lock.Status();
    // Every key's record is dropped at once.
    if (m_pMemory) _Rebuild();
    return QXR_OK;
}

QXR CCache::GetInfo(const std::uint8_t* key, std::uint32_t keyLength, void* out,
                    std::uint32_t fieldId) {
    FieldSpan span{};
    if (!key || keyLength == 0 || !out || !_Field(fieldId, &span)) return QXR_INVALID_PARAM;
    CScopedLock lock(this);
    if (!lock.Held()) return lock.Status();
    if (!m_pMemory) return QXR_INVALID_PARAM;
    const int index = _FindIndex(key, keyLength);
    // A missing key, or one over 32 bytes, answers QXR_INVALID_PARAM.
    if (index < 0) return QXR_INVALID_PARAM;
    CCacheValue value;
    // The whole value is decoded into a buffer that is wiped afterwards, and only the field's span
    // leaves it.
    QXR status = _LoadValue(_Record(index), value.Data());
    if (status != QXR_OK) return status;
    std::memcpy(out, value.Data() + span.offset, span.size);
    return QXR_OK;
}

QXR CCache::SetInfo(const std::uint8_t* key, std::uint32_t keyLength, const void* value,
                    std::uint32_t fieldId) {
    FieldSpan span{};
    if (!key || keyLength == 0 || keyLength > kCacheKeySize || !value || !_Field(fieldId, &span)) {
        return QXR_INVALID_PARAM;
    }
    CScopedLock lock(this);
    if (!lock.Held()) return lock.Status();
    if (!m_pMemory) return QXR_INVALID_PARAM;
    CCacheValue clear;
    int index = _FindIndex(key, keyLength);
    const bool fresh = index < 0;
    if (fresh) index = _NewIndex(key, keyLength);
    // The table is full.
    if (index < 0) return _NoRoomStatus();
    std::uint8_t* record = _Record(index);
    // A new record starts from a value of zeros in the clear.
    QXR status = fresh ? QXR_OK : _LoadValue(record, clear.Data());
    if (status == QXR_OK) {
        std::memcpy(clear.Data() + span.offset, value, span.size);
        // The check is broken before storing, so a store that stops partway leaves the record
        // failing its check.
        _BeginChange(record);
        status = _StoreValue(record, clear.Data());
    }
    if (status != QXR_OK) {
        // A new record is freed. An existing record keeps its broken check and is dropped when
        // next met.
        if (fresh) _Free(record);
        return _NoRoomStatus();
    }
    _EndChange(record);
    return QXR_OK;
}

// The base cache has no read by offset; CCacheDev and CCacheSessionKey provide one.
QXR CCache::GetInfoEx(std::uint32_t, void*, std::uint32_t) { return QXR_NOT_SUPPORTED; }

std::uint8_t* CCache::_RecordOfKey(const std::uint8_t* key, std::uint32_t keyLength,
                                   std::uint32_t* offset) {
    std::uint8_t* record = _RecordAt(*offset);
    // The offset is reused while it still holds this key. Otherwise, for example when another
    // process freed and refilled the slot, the key is searched for again.
    if (record && _HasKey(record, key, keyLength)) return record;
    const int index = _FindIndex(key, keyLength);
    *offset = index < 0 ? kCacheNoRecord
                        : kCacheHeaderSize + static_cast<std::uint32_t>(index) * kCacheRecordSize;
    return index < 0 ? nullptr : _Record(index);
}

QXR CCache::GetInfoOfKey(const std::uint8_t* key, std::uint32_t keyLength, std::uint32_t* offset,
                         void* out, std::uint32_t fieldId) {
    if (!key || keyLength == 0 || !offset || !out) return QXR_INVALID_PARAM;
    CScopedLock lock(this);
    if (!lock.Held()) return lock.Status();
    if (!m_pMemory) return QXR_INVALID_PARAM;
    const std::uint8_t* record = _RecordOfKey(key, keyLength, offset);
    return record ? _ReadRecord(record, out, fieldId) : QXR_INVALID_PARAM;
}

QXR CCache::ChangeInfoOfKey(const std::uint8_t* key, std::uint32_t keyLength, std::uint32_t* offset,
                            std::uint32_t fieldId,
                            const std::function<void(std::uint8_t* field)>& change) {
    FieldSpan span{};
    if (!key || keyLength == 0 || !offset || !_Field(fieldId, &span)) return QXR_INVALID_PARAM;
    CScopedLock lock(this);
    if (!lock.Held()) return lock.Status();
    if (!m_pMemory) return QXR_INVALID_PARAM;
    std::uint8_t* record = _RecordOfKey(key, keyLength, offset);
    if (!record) return QXR_INVALID_PARAM;
    CCacheValue field;
    // The field is read through _ReadRecord, which the base answers with QXR_NOT_SUPPORTED, so
    // only caches that override it can change fields this way. The full value is then loaded, the
    // changed span is put back and the value is stored, all under one lock.
    QXR status = _ReadRecord(record, field.Data(), fieldId);
    if (status != QXR_OK) return status;
    change(field.Data());
    CCacheValue clear;
    status = _LoadValue(record, clear.Data());
    if (status != QXR_OK) return status;
    std::memcpy(clear.Data() + span.offset, field.Data(), span.size);
    _BeginChange(record);
    status = _StoreValue(record, clear.Data());
    // A failed store leaves the check broken, so the record is dropped when next met.
    if (status == QXR_OK) _EndChange(record);
    return status;
}

// GetInfoOfKey and ChangeInfoOfKey depend on this, so in the base they answer QXR_NOT_SUPPORTED.
QXR CCache::_ReadRecord(const std::uint8_t*, void*, std::uint32_t) { return QXR_NOT_SUPPORTED; }

QXR CCache::UpdateSessionKeyEntry(std::uint32_t, std::uint32_t, const SessionKeyEntry*,
                                  std::uint32_t, std::uint32_t, std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CCache::_LoadValue(const std::uint8_t* record, std::uint8_t* value) {
    // The base keeps the value in the clear; CCachePIN overrides this to decipher it.
    std::memcpy(value, record + kCacheValueOffset, kCacheValueSize);
    return QXR_OK;
}

QXR CCache::_StoreValue(std::uint8_t* record, const std::uint8_t* value) {
    std::memcpy(record + kCacheValueOffset, value, kCacheValueSize);
    return QXR_OK;
}
