#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "device/cache/Cache.h"
#include "device/cache/FileInAppCache.h"
#include "device/cache/HeldInApp.h"
#include "platform/Log.h"
#include "platform/ReadFailureLogLevel.h"
#include "platform/ScopedLock.h"

namespace {

CFileInAppShareMemory* g_pFileInAppCache = nullptr;

constexpr std::uint32_t kPlainMode = 1;
// As long as one access to a file waits for the key.
constexpr std::uint32_t kFileHoldWaitMs = 10000;

FileInAppEntry* AsFile(FileEntryKey* entry) { return reinterpret_cast<FileInAppEntry*>(entry); }

// The entry's length read once and bounded by the entry, whatever another process writes
// into it after it was looked up.
std::uint32_t CachedLength(const FileInAppEntry* entry) {
    return std::min(entry->fileLength, kFileInAppMaxLength);
}

}  // namespace

CFileInAppShareMemory::CFileInAppShareMemory()
    : m_table("CFileInAppShareMemory", kFileInAppEntryCount, sizeof(FileInAppEntry)) {
    m_table.Open(kFileInAppCacheName, kFileInAppMutexName);
}

IFileInAppShareMemory* CFileInAppShareMemory::GetInstance() {
    CScopedLock lock(CacheFactoryLock(), INFINITE_WAIT);
    if (!g_pFileInAppCache) g_pFileInAppCache = new CFileInAppShareMemory();
    return g_pFileInAppCache;
}

IFileInAppShareMemory* CFileInAppShareMemory::InstanceIfMade() {
    CScopedLock lock(CacheFactoryLock(), INFINITE_WAIT);
    return g_pFileInAppCache;
}

void CFileInAppShareMemory::ReleaseInstance() {
    CScopedLock lock(CacheFactoryLock(), INFINITE_WAIT);
    delete g_pFileInAppCache;
    g_pFileInAppCache = nullptr;
}

QXR IFileInAppShareMemory::GetFileInApp(IDevice* device, const char* serial,
                                        std::uint32_t serialLength, std::uint16_t appId,
                                        std::uint16_t fileId, std::uint8_t* out,
                                        std::uint32_t offset, std::uint32_t* length,
                                        std::uint32_t fullLength) {
    const CardFileReader readWhole = [device, fileId](std::uint8_t* content, std::uint32_t* read) {
        return device->ReadFile(fileId, 0, content, read, kPlainMode);
    };
    return GetFileInApp(device, serial, serialLength, appId, fileId, out, offset, length,
                        fullLength, readWhole);
}

QXR CFileInAppShareMemory::GetFileInApp(IDevice* device, const char* serial,
                                        std::uint32_t serialLength, std::uint16_t appId,
                                        std::uint16_t fileId, std::uint8_t* out,
                                        std::uint32_t offset, std::uint32_t* length,
                                        std::uint32_t fullLength, const CardFileReader& readFile) {
    if (!length || serialLength == 0 || *length == 0) {
        QXLOG_ERR("dwSNLen = %d, dwLen = %d.", serialLength, length ? *length : 0);
        return QXR_INVALID_PARAM;
    }
    if (!device || !serial || !out || !readFile) return QXR_INVALID_PARAM;
    if (std::uint64_t{offset} + *length > fullLength) {
        QXLOG_ERR("dwOffset = %d, dwLen = %d, dwFullLen = %d.", offset, *length, fullLength);
        return QXR_INVALID_PARAM;
    }
    // While another process keeps the table's lock, the file is read from the card as if it
    // were not in the table, and is not kept.
    const QXR mapped = m_table.EnsureMapped();
    if (mapped != QXR_OK && mapped != QXR_MUTEX_FAILED) return mapped;
    bool bKept = mapped == QXR_OK;

    const FileKey key{serial, serialLength, appId, fileId};
    // Taken before the card is read, so that a change made after it leaves the copy older
    // than its stamp, never newer.
    const std::uint64_t stamp = device->FileCopyStamp();
    std::uint32_t generation = 0;
    if (bKept) {
        CScopedLock lock(&m_table);
        if (lock.Held()) {
            if (FileInAppEntry* entry = _LookupCurrent(key, stamp))
                return _CopyOut(entry, offset, *length, out);
            generation = m_table.Generation();
        } else if (lock.Status() == QXR_MUTEX_FAILED) {
            bKept = false;
        } else {
            return lock.Status();
        }
    }

    std::vector<std::uint8_t> content;
    try {
        content.resize(fullLength);
    } catch (const std::bad_alloc&) {
        return QXR_NO_MEMORY;
    }
    std::uint32_t read = fullLength;
    QXR status = QXR_OK;
    {
        const CHeldInApp held(device, appId, kFileHoldWaitMs);
        status = held.Status();
        if (status == QXR_OK) status = readFile(content.data(), &read);
    }
    if (status != QXR_OK) {
        QXLOG(ReadFailureLogLevel(status), "CDevice-ReadFile failed. rv = 0x%08x", status);
        return status;
    }
    if (read > fullLength) read = fullLength;
    if (bKept) status = _Store(key, content.data(), read, generation, stamp);
    if (status != QXR_OK) {
        QXLOG_ERR("CFileInAppShareMemory-GetFileInApp failed. rv = 0x%08x", status);
        return status;
    }
    if (std::uint64_t{offset} + *length > read) {
        QXLOG_ERR("dwOffset = %d, dwLen = %d, pbFileInAppInfo->dwFileLen = %d.", offset, *length,
                  read);
        return QXR_INVALID_PARAM;
    }
    std::memcpy(out, content.data() + offset, *length);
    return QXR_OK;
}

FileInAppEntry* CFileInAppShareMemory::_Lookup(const FileKey& key) {
    FileEntryKey* entry = m_table.Find(key);
    if (!entry) return nullptr;
    // A length beyond the entry can only come from a damaged table.
    if (AsFile(entry)->fileLength > kFileInAppMaxLength) {
        m_table.Drop(entry);
        return nullptr;
    }
    return AsFile(entry);
}

FileInAppEntry* CFileInAppShareMemory::_LookupCurrent(const FileKey& key, std::uint64_t stamp) {
    if (stamp == 0) return nullptr;
    FileInAppEntry* file = _Lookup(key);
    return file && file->fileChanges == stamp ? file : nullptr;
}

QXR CFileInAppShareMemory::_CopyOut(const FileInAppEntry* entry, std::uint32_t offset,
                                    std::uint32_t length, std::uint8_t* out) {
    const std::uint32_t fileLength = CachedLength(entry);
    if (std::uint64_t{offset} + length > fileLength) {
        QXLOG_ERR("dwOffset = %d, dwLen = %d, pbFileInAppInfo->dwFileLen = %d.", offset, length,
                  fileLength);
        return QXR_INVALID_PARAM;
    }
    std::memcpy(out, entry->content + offset, length);
    return QXR_OK;
}

QXR CFileInAppShareMemory::_Store(const FileKey& key, const std::uint8_t* content,
                                  std::uint32_t length, std::uint32_t generation,
                                  std::uint64_t stamp) {
    if (stamp == 0) return QXR_OK;
    CScopedLock lock(&m_table);
    if (lock.Status() == QXR_MUTEX_FAILED) return QXR_OK;  // read all the same, not kept
    if (!lock.Held()) return lock.Status();
    if (m_table.Generation() != generation || length > kFileInAppMaxLength) return QXR_OK;
    // Another process may have stored the same file meanwhile; both copies are the card's.
    FileInAppEntry* file = _Lookup(key);
    if (!file) {
        FileEntryKey* entry = m_table.Claim(key);
        if (!entry) return QXR_OK;
        file = AsFile(entry);
    }
    m_table.BeginChange(&file->id);
    std::memcpy(file->content, content, length);
    file->fileChanges = stamp;
    file->fileLength = length;
    file->id.used = 1;
    m_table.Seal(&file->id);
    return QXR_OK;
}

QXR CFileInAppShareMemory::WriteFileInApp(IDevice* device, const char* serial,
                                          std::uint32_t serialLength, std::uint16_t appId,
                                          std::uint16_t fileId, const std::uint8_t* data,
                                          std::uint32_t offset, std::uint32_t length) {
    if (serialLength == 0 || length == 0) {
        QXLOG_ERR("dwSNLen = %d, dwLen = %d.", serialLength, length);
        return QXR_INVALID_PARAM;
    }
    if (!device || !serial || !data) return QXR_INVALID_PARAM;
    if (QXR mapped = m_table.EnsureMapped()) return mapped;
    // The table's lock is taken after the key's, with no command under it.
    const CHeldInApp held(device, appId, kFileHoldWaitMs);
    if (held.Status() != QXR_OK) {
        QXLOG_ERR("CDevice-WriteFile failed. rv = 0x%08x", held.Status());
        return held.Status();
    }

    std::uint64_t all = 0;
    std::uint64_t ownBefore = 0;
    std::uint64_t ownAfter = 0;
    device->GetFileChangeCounts(&all, &ownBefore);
    const std::uint64_t before = device->FileCopyStamp();
    const QXR written = device->WriteFile(fileId, offset, data, length, kPlainMode);
    if (written != QXR_OK) QXLOG_ERR("CDevice-WriteFile failed. rv = 0x%08x", written);
    std::uint64_t after = device->FileCopyStamp();
    device->GetFileChangeCounts(&all, &ownAfter);
    // Only this object's commands changed files meanwhile.
    if (before == 0 || after - before != ownAfter - ownBefore) after = 0;
    const QXR status = _AfterWrite({serial, serialLength, appId, fileId}, written, data, offset,
                                   length, before, after);
    if (written != QXR_OK) return written;
    if (status != QXR_OK)
        QXLOG_ERR("CFileInAppShareMemory-WriteFileInApp failed. rv = 0x%08x", status);
    return status;
}

QXR CFileInAppShareMemory::_AfterWrite(const FileKey& key, QXR writeStatus,
                                       const std::uint8_t* data, std::uint32_t offset,
                                       std::uint32_t length, std::uint64_t before,
                                       std::uint64_t after) {
    CScopedLock lock(&m_table);
    // The card took the write all the same: the copy left behind is older than its stamp.
    if (lock.Status() == QXR_MUTEX_FAILED) return QXR_OK;
    if (!lock.Held()) return lock.Status();
    m_table.Changed();
    FileInAppEntry* file = _Lookup(key);
    if (!file) return QXR_OK;
    // After a failed write the card may hold part of the new bytes; past the cached length
    // the copy cannot say what the card holds; a copy that was not current, or a file another
    // command may have changed meanwhile, would mix the card's bytes of two moments.
    if (writeStatus != QXR_OK || std::uint64_t{offset} + length > CachedLength(file) ||
        file->fileChanges != before || after == 0) {
        m_table.Drop(&file->id);
    } else {
        m_table.BeginChange(&file->id);
        std::memcpy(file->content + offset, data, length);
        file->fileChanges = after;
        m_table.Seal(&file->id);
    }
    return QXR_OK;
}

QXR CFileInAppShareMemory::RemoveFileInApp(const char* serial, std::uint32_t serialLength,
                                           std::uint16_t appId) {
    return m_table.Invalidate(serial, serialLength, appId);
}
