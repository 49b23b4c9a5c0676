// Small tables of fixed-size records in named shared memory, keyed by a key's serial
// number and shared by every process of the user. Four kinds exist, each with its own
// name and value layout; all four share one cross-process mutex.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/NSMutex.h"
#include "platform/StatusCode.h"

enum CacheType : std::uint32_t {
    CACHE_TYPE_DEV = 1,
    CACHE_TYPE_PIN = 2,
    CACHE_TYPE_SESSION_KEY = 3,
    CACHE_TYPE_FORMAT_INFO = 4,
    CACHE_TYPE_DEV_IDENTITY = 5,
};

inline constexpr char kDevCacheName[] = "QXEC2C7B2ED3-4C1D1D3EA370DevShareMemory";
inline constexpr char kPINCacheName[] = "QXEC2C7B2ED3-BF6CFDD36438QX_CACHE_PIN";
inline constexpr char kSessionKeyCacheName[] = "QXEC2C7B2ED3-8C7D3095DD38SessionKey";
inline constexpr char kFormatInfoCacheName[] = "QXEC2C7B2ED3-9045FD25C3D8DevFormatInfo";
inline constexpr char kDevIdentityCacheName[] = "QXEC2C7B2ED3-4C1D1D3EA370DevIdentity";

// Field ids of ICache::GetInfo and ICache::SetInfo.
enum CacheField : std::uint32_t {
    QX_CACHE_INFO_PIN = 1,           // PIN cache: 17 bytes
    QX_CACHE_INFO_PIN_VERIFIED = 8,  // PIN cache: 1 byte
    QX_CACHE_INFO_VALID = 8,         // device cache: 4 bytes
    QX_CACHE_INFO_APPID = 9,         // device cache: 2 bytes
    QX_CACHE_INFO_SESSION_COUNT = 10,
    QX_CACHE_INFO_RW_SESSION_COUNT = 11,
    QX_CACHE_INFO_FORMAT = 12,          // device cache: 40 bytes
    QX_CACHE_INFO_FILEATTRIBUTES = 13,  // device cache: 352 bytes
    QX_CACHE_INFO_SESSION_COUNTS = 15,  // device cache: both counts, sessions first
};

inline constexpr std::uint32_t kCacheKeySize = 32;
inline constexpr std::uint32_t kCacheValueSize = 512;
inline constexpr std::uint32_t kCacheRecordSize = kCacheKeySize + 1 + kCacheValueSize;
inline constexpr std::uint32_t kCachedPINSize = 17;
inline constexpr std::uint32_t kCachedFormatSize = 40;
inline constexpr std::uint32_t kCachedFileAttributesSize = 352;
inline constexpr std::uint32_t kFormatInfoRecordSize = 168;

// One on-card session-key slot as the processes share it.
struct SessionKeyEntry {
    std::uint32_t processId;
    std::uint32_t ownerTag;
    std::uint32_t keySlotId;
    std::uint8_t state;  // SessionKeyState
    std::uint8_t reserved[3];
};
static_assert(sizeof(SessionKeyEntry) == 16);

inline constexpr std::uint32_t kSessionKeyEntryCount = 3;
inline constexpr std::uint32_t kSessionKeyEntriesSize = kSessionKeyEntryCount * 16;

enum SessionKeyState : std::uint8_t {
    SESSION_KEY_FREE = 0,
    SESSION_KEY_STARTED = 1,
    SESSION_KEY_IN_PROGRESS = 2,
    SESSION_KEY_LOADED = 3,
};

// ICache::UpdateSessionKeyEntry: the operations, the fields compared and the field set.
enum SessionKeyUpdate : std::uint32_t {
    SESSION_KEY_COMPARE_AND_SET = 2,
    SESSION_KEY_SET = 3,
};
inline constexpr std::uint32_t SESSION_KEY_MATCH_PROCESS = 1;
inline constexpr std::uint32_t SESSION_KEY_MATCH_OWNER = 2;
inline constexpr std::uint32_t SESSION_KEY_MATCH_SLOT = 4;
inline constexpr std::uint32_t SESSION_KEY_SET_STATE = 8;

// Answered by ICache::Find when no record has the key.
inline constexpr std::uint32_t kCacheNoRecord = 0xFFFFFFFF;

// Every operation takes the shared mutex itself, recursively, so a caller may hold
// ICache::Lock around several operations to make them one step for all processes.
class ICache {
public:
    // Makes the cache of a type under the process-wide cache-factory lock when *holder
    // is null; *holder stays null when its storage cannot be opened, and the opening's
    // status is answered (QXR_NO_MEMORY when the user's objects have no room for it).
    static QXR CreateCache(ICache** holder, const char* name, std::uint32_t type);

    virtual ~ICache() = default;
    virtual QXR GetInfo(const std::uint8_t* key, std::uint32_t keyLength, void* out,
                        std::uint32_t fieldId) = 0;
    // Reads the record at an offset answered by Find, without comparing keys.
    virtual QXR GetInfoEx(std::uint32_t offset, void* out, std::uint32_t fieldId) = 0;
    // Makes the record when the key has none.
    virtual QXR SetInfo(const std::uint8_t* key, std::uint32_t keyLength, const void* value,
                        std::uint32_t fieldId) = 0;
    virtual QXR UpdateSessionKeyEntry(std::uint32_t offset, std::uint32_t operation,
                                      const SessionKeyEntry* entry, std::uint32_t compareFlags,
                                      std::uint32_t setFlags, std::uint32_t index) = 0;
    // 1 when the key's record existed and was cleared, else 0.
    virtual int Remove(const std::uint8_t* key, std::uint32_t keyLength) = 0;
    virtual QXR ClearAll() = 0;
    virtual void Release() = 0;
    // 1 and the record's offset in the table, or 0 and kCacheNoRecord.
    virtual int Find(const std::uint8_t* key, std::uint32_t keyLength, std::uint32_t* offset) = 0;
    // QXR_MUTEX_FAILED when another process kept the records past a short wait: each step
    // that needs the lock answers so, and the caller goes on without the records.
    virtual QXR Lock() = 0;
    virtual void Unlock() = 0;
    // Reads the key's record through *offset, which Find answered: when the record there is
    // no longer the key's, the key's record is found again and *offset follows it
    // (kCacheNoRecord when the key has none).
    virtual QXR GetInfoOfKey(const std::uint8_t* key, std::uint32_t keyLength,
                             std::uint32_t* offset, void* out, std::uint32_t fieldId) = 0;
    // Reads a field of the key's record as GetInfoOfKey does, lets change alter it and writes
    // it back, in one step for every process.
    virtual QXR ChangeInfoOfKey(const std::uint8_t* key, std::uint32_t keyLength,
                                std::uint32_t* offset, std::uint32_t fieldId,
                                const std::function<void(std::uint8_t* field)>& change) = 0;
};

// Guards the one-time creation of each record cache and file cache of the process.
CNSMutex* CacheFactoryLock();
