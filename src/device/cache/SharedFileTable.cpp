/*
 * Maps a fixed-layout table into named shared memory and guards it with a named mutex, so that
 * several processes share one set of cached entries. EnsureMapped creates the mutex once, then
 * opens the memory under it and checks the header. Lock checks the header again and clears the
 * table when the previous owner died. An entry changes between BeginChange and Seal, and Find
 * drops any entry whose check fails. Changed and each rebuild bump the generation counter, so a
 * read that saw an older value is not stored.
 */
#include "device/cache/SharedFileTable.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/NoRoomReason.h"
#include "platform/ScopedLock.h"

void CSharedFileTable::Open(const std::string& memoryName, const std::string& mutexName) {
    {
        // The names are set under the open lock, so an EnsureMapped on another thread sees both; a
        // failure here surfaces on the next EnsureMapped.
        std::lock_guard opening(m_openLock);
        m_strMemoryName = memoryName;
        m_strMutexName = mutexName;
    }
    EnsureMapped();
}

QXR CSharedFileTable::EnsureMapped() {
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // m_pMemory set.
    if (Mapped()) return QXR_OK;
    std::lock_guard opening(m_openLock);
    if (Mapped()) return QXR_OK;
    // The mutex is made once and kept, so a retry after a memory failure does not create it again.
    QXR status = m_pMutex ? QXR_OK : CNamedMutex::Create(m_strMutexName, &m_pMutex);
    if (status != QXR_OK) {
        QXLOG_ERR("QXCreateMutexAdv SKFMutex Failed. Error = %d%s", static_cast<int>(status),
                  NoRoomReason(status));
        return status == QXR_NO_MEMORY ? status : QXR_NOT_INITIALIZED;
    }
    // The memory is opened and its header checked under the named mutex, so two processes never
    // zero or rebuild it at once.
    CScopedLock lock(this);
    if (!lock.Held())
        return lock.Status() == QXR_MUTEX_FAILED ? QXR_MUTEX_FAILED : QXR_NOT_INITIALIZED;
    status = _OpenMemory(m_strMemoryName);
    if (status != QXR_OK) {
        QXLOG_ERR("QXCreateFileMapping %s Failed. ErrorCode = %d%s", m_strMemoryName.c_str(),
                  static_cast<int>(status), NoRoomReason(status));
        return status == QXR_NO_MEMORY ? status : QXR_NOT_INITIALIZED;
    }
    _CheckHeader();
    // Published only after the header check, so no thread uses a table whose layout is unchecked.
    m_bMapped.store(true, std::memory_order_release);
    return QXR_OK;
}

QXR CSharedFileTable::_OpenMemory(const std::string& name) {
    const std::uint32_t size = _LayoutSize();
    // With no process attached, nothing has seen the cards since: start empty.
    auto startEmpty = [size](void* view) { std::memset(view, 0, size); };
    // When startEmpty runs, the zeroed header matches no layout, so _CheckHeader then rebuilds it
    // with generation 0 + 1 = 1.
    QXR status = CNamedSharedMemory::OpenAttached(name, size, startEmpty, &m_pMemory);
    if (status == QXR_DATA_LEN_RANGE) {
        // Left behind by a build with a smaller layout: make it again at our size.
        QXLOG_WRN("ShareMemory %s has another layout; it is made again.", name.c_str());
        CNamedSharedMemory::Remove(name);
        status = CNamedSharedMemory::OpenAttached(name, size, startEmpty, &m_pMemory);
    }
    return status;
}

QXR CSharedFileTable::Lock() {
    if (!m_pMutex) return QXR_NOT_INITIALIZED;
    bool waited = false;
    switch (m_lockWait.Wait(m_pMutex.get(), &waited)) {
        case WaitResult::Acquired:
            break;
        case WaitResult::Abandoned:
            // The process that died may have left an entry half written.
            if (m_pMemory) {
                QXLOG_WRN("%s: the previous owner died holding the lock; cache cleared.",
                          m_szOwner);
                // Clearing every entry and bumping the generation keeps both half-written bytes
                // and reads begun before the rebuild out of use.
                _Rebuild();
            }
            break;
        case WaitResult::Timeout:
            if (waited)
                QXLOG_WRN("%s: lock kept past %u ms by another process.", m_szOwner,
                          kSharedLockWaitMs);
            // The file caches treat this as a busy table: they read from the card and keep
            // nothing.
            return QXR_MUTEX_FAILED;
        default:
            QXLOG_ERR("%s Lock Failed. ErrorCode = %d", m_szOwner, static_cast<int>(QXR_FAILED));
            return QXR_FAILED;
    }
    // The header may have changed while this process did not hold the lock.
    if (m_pMemory) _CheckHeader();
    return QXR_OK;
}

void CSharedFileTable::Unlock() {
    if (m_pMutex) m_pMutex->Release();
}

std::uint32_t CSharedFileTable::_ChecksOffset() const {
    // With 4 entries of 64 bytes the checks start at 32 + 256 = 288, and the layout ends at 288 +
    // 4 × 8 = 320.
    return sizeof(FileTableHeader) + m_dwEntryCount * m_dwEntrySize;
}

std::uint32_t CSharedFileTable::_LayoutSize() const {
    return _ChecksOffset() + m_dwEntryCount * sizeof(SharedRecordCheck);
}

FileTableHeader* CSharedFileTable::_Header() {
    return static_cast<FileTableHeader*>(m_pMemory->Data());
}

FileEntryKey* CSharedFileTable::_Entry(std::uint32_t index) {
    auto* base = static_cast<std::uint8_t*>(m_pMemory->Data()) + sizeof(FileTableHeader);
    return reinterpret_cast<FileEntryKey*>(base + index * m_dwEntrySize);
}

SharedRecordCheck* CSharedFileTable::_Check(const FileEntryKey* entry) {
    auto* table = static_cast<std::uint8_t*>(m_pMemory->Data());
    // With 64-byte entries, an entry at offset 160 is index (160 - 32) / 64 = 2, whose check lies
    // at 288 + 16.
    const auto index = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(entry) -
                                                  table - sizeof(FileTableHeader)) /
                       m_dwEntrySize;
    return reinterpret_cast<SharedRecordCheck*>(table + _ChecksOffset()) + index;
}

void CSharedFileTable::BeginChange(const FileEntryKey* entry) { BreakRecordCheck(_Check(entry)); }

void CSharedFileTable::Seal(const FileEntryKey* entry) {
    // The check covers all m_dwEntrySize bytes, the used flag and key included, so every field
    // must be written before Seal.
    SealRecord(reinterpret_cast<const std::uint8_t*>(entry), m_dwEntrySize, _Check(entry));
}

void CSharedFileTable::_CheckHeader() {
    const FileTableHeader* header = _Header();
    if (header->layoutVersion == kFileTableLayoutVersion && header->layoutSize == _LayoutSize() &&
        header->entryCount == m_dwEntryCount && header->entrySize == m_dwEntrySize) {
        return;
    }
    _Rebuild();
}

void CSharedFileTable::_Rebuild() {
    // The counter goes on, so a card read begun before the rebuild is not stored after it.
    const std::uint32_t generation = _Header()->generation + 1;
    std::memset(m_pMemory->Data(), 0, _LayoutSize());
    FileTableHeader* header = _Header();
    header->layoutVersion = kFileTableLayoutVersion;
    header->layoutSize = _LayoutSize();
    header->entryCount = m_dwEntryCount;
    header->entrySize = m_dwEntrySize;
    header->generation = generation;
}

bool CSharedFileTable::_Holds(const FileEntryKey* entry, const FileKey& key) {
    // used is tested first so free slots never match; callers check Cacheable first, so the memcmp
    // reads at most the 32 key bytes.
    return entry->used != 0 && entry->keyLength == key.serialLength &&
           std::memcmp(entry->key, key.serial, key.serialLength) == 0 &&
           entry->appId == key.appId && entry->fileId == key.fileId;
}

FileEntryKey* CSharedFileTable::Find(const FileKey& key) {
    if (!key.Cacheable()) return nullptr;
    for (std::uint32_t i = 0; i < m_dwEntryCount; ++i) {
        FileEntryKey* entry = _Entry(i);
        if (!_Holds(entry, key)) continue;
        if (!RecordIntact(reinterpret_cast<const std::uint8_t*>(entry), m_dwEntrySize,
                          *_Check(entry))) {
            QXLOG_WRN("%s: entry %u failed its check; dropped.", m_szOwner, i);
            // Only the first matching entry is checked, and a failed one ends the search with
            // null.
            Drop(entry);
            return nullptr;
        }
        // A file has one entry: a second one, which only another process can have left,
        // would keep the file's old bytes once this one changes or goes.
        for (std::uint32_t j = i + 1; j < m_dwEntryCount; ++j) {
            if (!_Holds(_Entry(j), key)) continue;
            QXLOG_WRN("%s: entry %u repeats entry %u; dropped.", m_szOwner, j, i);
            Drop(_Entry(j));
        }
        return entry;
    }
    return nullptr;
}

FileEntryKey* CSharedFileTable::Claim(const FileKey& key) {
    if (!key.Cacheable()) return nullptr;
    for (std::uint32_t i = 0; i < m_dwEntryCount; ++i) {
        FileEntryKey* entry = _Entry(i);
        // The first free slot is taken; used stays 0, so Find skips the entry and Claim can hand
        // it out again until the caller sets used and seals.
        if (entry->used != 0) continue;
        BeginChange(entry);
        std::memset(entry, 0, m_dwEntrySize);
        entry->keyLength = key.serialLength;
        std::memcpy(entry->key, key.serial, key.serialLength);
        entry->appId = key.appId;
        entry->fileId = key.fileId;
        return entry;
    }
    return nullptr;
}

void CSharedFileTable::Drop(FileEntryKey* entry) {
    BeginChange(entry);
    // Zeroing clears used and frees the slot; its check stays broken, which Find ignores for free
    // slots and Claim breaks again.
    std::memset(entry, 0, m_dwEntrySize);
}

QXR CSharedFileTable::Invalidate(const char* serial, std::uint32_t serialLength,
                                 std::uint16_t appId) {
    if (!serial || serialLength == 0) return QXR_INVALID_PARAM;
    if (QXR mapped = EnsureMapped()) return mapped;
    CScopedLock lock(this);
    if (!lock.Held()) return lock.Status();
    // Bumped before the drop, so a read begun earlier with the old generation is not stored
    // afterwards.
    Changed();
    DropAll(serial, serialLength, appId);
    return QXR_OK;
}

void CSharedFileTable::DropAll(const char* serial, std::uint32_t serialLength,
                               std::uint16_t appId) {
    // Entries are compared over serialLength key bytes, so a longer serial number has no entry to
    // drop.
    if (serialLength > kFileCacheKeySize) return;
    for (std::uint32_t i = 0; i < m_dwEntryCount; ++i) {
        FileEntryKey* entry = _Entry(i);
        if (entry->used != 0 && entry->keyLength == serialLength &&
            std::memcmp(entry->key, serial, serialLength) == 0 &&
            (appId == 0 || entry->appId == appId)) {
            Drop(entry);
        }
    }
}

// The caches compare it only for equality: a store goes ahead only when it is unchanged since its
// read began.
std::uint32_t CSharedFileTable::Generation() { return _Header()->generation; }

void CSharedFileTable::Changed() { _Header()->generation += 1; }
