// The shared table under both file caches: fixed-size entries in named shared memory,
// guarded by a named mutex of their own and keyed by a key's serial number, an
// application and a file.
//
// Layout (little-endian): a header of layout version, layout size, entry count, entry size
// and a change counter, then the entries, then a check for each entry. The table starts
// empty whenever no process holds it; an entry that fails its check is dropped; a header that does
// not match, or a mutex left by a process that died holding it, makes the table start over empty: a
// cache may always forget, never hand out wrong bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/cache/RecordCheck.h"
#include "platform/InProcessLock.h"
#include "platform/NamedObjects.h"
#include "platform/SharedLockWait.h"
#include "platform/StatusCode.h"

struct FileTableHeader {
    std::uint32_t layoutVersion;
    std::uint32_t layoutSize;
    std::uint32_t entryCount;
    std::uint32_t entrySize;
    // Counts every change of card content seen through the cache, so a card read that
    // raced a write or a removal is not stored.
    std::uint32_t generation;
    std::uint32_t reserved[3];
};
static_assert(sizeof(FileTableHeader) == 32);

inline constexpr std::uint32_t kFileTableLayoutVersion = 0x51584603;
inline constexpr std::uint32_t kFileCacheKeySize = 32;

// The leading fields of every entry.
struct FileEntryKey {
    std::uint32_t used;
    std::uint32_t keyLength;
    std::uint8_t key[kFileCacheKeySize];
    std::uint16_t reserved;
    std::uint16_t fileId;
    std::uint16_t appId;
    std::uint16_t reserved2;
};
static_assert(sizeof(FileEntryKey) == 48);

// What an entry is looked up by. A serial number longer than the key field has no entry.
struct FileKey {
    const char* serial;
    std::uint32_t serialLength;
    std::uint16_t appId;
    std::uint16_t fileId;

    bool Cacheable() const { return serialLength <= kFileCacheKeySize; }
};

class CSharedFileTable {
public:
    // owner names the cache in log lines.
    CSharedFileTable(const char* owner, std::uint32_t entryCount, std::uint32_t entrySize)
        : m_szOwner(owner), m_dwEntryCount(entryCount), m_dwEntrySize(entrySize) {}
    CSharedFileTable(const CSharedFileTable&) = delete;
    CSharedFileTable& operator=(const CSharedFileTable&) = delete;

    // Opens or creates the mutex, then the memory under it. A table that could not be had
    // stays unmapped until an EnsureMapped can have it.
    void Open(const std::string& memoryName, const std::string& mutexName);
    // QXR_OK once the table is mapped, opened again when it is not; else QXR_NO_MEMORY when
    // the user's objects have no room for it, QXR_MUTEX_FAILED while another process keeps
    // its lock, QXR_NOT_INITIALIZED when it cannot be had otherwise.
    QXR EnsureMapped();
    bool Mapped() const { return m_bMapped.load(std::memory_order_acquire); }

    // Recursive per thread. QXR_NOT_INITIALIZED without a mutex, QXR_MUTEX_FAILED while
    // another process keeps it (platform/SharedLockWait.h), QXR_FAILED when the wait fails.
    QXR Lock();
    void Unlock();
    // Under the lock it takes: the table marked changed and the entries of a serial number
    // dropped, in one application or in all for appId 0. QXR_INVALID_PARAM without a serial
    // number.
    QXR Invalidate(const char* serial, std::uint32_t serialLength, std::uint16_t appId);

    // The rest runs under the lock, on a mapped table.
    // An entry that fails its check is dropped, not found; so is any later entry of the
    // same file.
    FileEntryKey* Find(const FileKey& key);
    // A free entry given the key, or null when the table is full; it fails its check
    // until sealed.
    FileEntryKey* Claim(const FileKey& key);
    // Around every change of an entry's bytes.
    void BeginChange(const FileEntryKey* entry);
    void Seal(const FileEntryKey* entry);
    void Drop(FileEntryKey* entry);
    // Drops the entries of a serial number in one application, or in all for appId 0.
    void DropAll(const char* serial, std::uint32_t serialLength, std::uint16_t appId);
    std::uint32_t Generation();
    void Changed();

private:
    QXR _OpenMemory(const std::string& name);
    FileTableHeader* _Header();
    FileEntryKey* _Entry(std::uint32_t index);
    // The entry is in use and of that file.
    static bool _Holds(const FileEntryKey* entry, const FileKey& key);
    SharedRecordCheck* _Check(const FileEntryKey* entry);
    std::uint32_t _ChecksOffset() const;
    std::uint32_t _LayoutSize() const;
    void _CheckHeader();
    void _Rebuild();

    const char* m_szOwner;
    const std::uint32_t m_dwEntryCount;
    const std::uint32_t m_dwEntrySize;
    std::string m_strMemoryName;
    std::string m_strMutexName;
    CInProcessMutex m_openLock;  // one thread maps the table; the pointers stay once it is mapped
    std::unique_ptr<CNamedMutex> m_pMutex;
    CSharedLockWait m_lockWait;
    std::unique_ptr<CNamedSharedMemory> m_pMemory;
    std::atomic<bool> m_bMapped{false};
};
