/*
 * Serves whole-file reads, writes and deletions of one application's files straight from the card,
 * each under a CHeldInApp so the application's DF stays selected for the access. The shared table
 * holds no file copies here. A deletion bumps the table's change counter and drops any entry of
 * the file, and Invalidate drops a serial number's entries. One process-wide instance is made,
 * found and released under the cache factory lock. A length-prefixed file is read in two steps: a
 * first block, then whatever the prefix says lies past it.
 */
#include <cstring>
#include <new>
#include <vector>

#include "device/cache/Cache.h"
#include "device/cache/FileInAppCache.h"
#include "device/cache/HeldInApp.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

CLargeFileInAppShareMemory* g_pLargeFileInAppCache = nullptr;

constexpr std::uint32_t kPlainMode = 1;
// The content length sits in the file's first two bytes, high byte first.
constexpr std::uint32_t kLengthPrefixSize = 2;
// One read command's block: what the first read of a file asks for.
constexpr std::uint32_t kFileStartLength = 240;
// As long as one read waits for the key.
constexpr std::uint32_t kFileHoldWaitMs = 10000;

}  // namespace

// Open may leave the table unmapped; each later call that needs the table tries again through
// EnsureMapped.
CLargeFileInAppShareMemory::CLargeFileInAppShareMemory()
    : m_table("CLargeFileInAppShareMemory", kLargeFileInAppEntryCount,
              sizeof(LargeFileInAppEntry)) {
    m_table.Open(kLargeFileInAppCacheName, kLargeFileInAppMutexName);
}

ILargeFileInAppShareMemory* CLargeFileInAppShareMemory::GetInstance() {
    CScopedLock lock(CacheFactoryLock(), INFINITE_WAIT);
    if (!g_pLargeFileInAppCache) g_pLargeFileInAppCache = new CLargeFileInAppShareMemory();
    return g_pLargeFileInAppCache;
}

// Never creates the instance: null until GetInstance has run, and null again after
// ReleaseInstance.
ILargeFileInAppShareMemory* CLargeFileInAppShareMemory::InstanceIfMade() {
    CScopedLock lock(CacheFactoryLock(), INFINITE_WAIT);
    return g_pLargeFileInAppCache;
}

void CLargeFileInAppShareMemory::ReleaseInstance() {
    CScopedLock lock(CacheFactoryLock(), INFINITE_WAIT);
    delete g_pLargeFileInAppCache;
    g_pLargeFileInAppCache = nullptr;
}

QXR CLargeFileInAppShareMemory::ReadLengthPrefixedFile(IDevice* device, const char* serial,
                                                       std::uint32_t serialLength,
                                                       std::uint16_t appId, std::uint16_t fileId,
                                                       std::uint8_t* out, std::uint32_t* length) {
    if (!device || !serial || serialLength == 0 || !length) return QXR_INVALID_PARAM;
    // A table that cannot be mapped, including one whose lock another process keeps, ends the call
    // before any card command.
    if (QXR mapped = m_table.EnsureMapped()) return mapped;

    // Held from the start's read to the rest's, the file stays selected in between.
    const CHeldInApp held(device, appId, kFileHoldWaitMs);
    // The file's start holds the prefix and, for a short file, all of it.
    std::vector<std::uint8_t> file(kFileStartLength);
    // In and out: the block's size going in, the count the card returned coming out.
    auto read = static_cast<std::uint32_t>(file.size());
    QXR status = held.Status();
    if (status == QXR_OK) status = device->ReadFile(fileId, 0, file.data(), &read, kPlainMode);
    // Fewer than two bytes cannot hold the prefix.
    if (status == QXR_OK && read < kLengthPrefixSize) status = QXR_INVALID_DATA;
    if (status != QXR_OK) {
        // A file the key does not hold (no certificate written yet) is the caller's to judge.
        QXLOG(status == QXR_SW_FILE_NOT_FOUND ? LOG_INF : LOG_ERR,
              "Read the length of file 0x%04x failed. rv = 0x%08x", fileId, status);
        return status;
    }
    // Big-endian: bytes 0x01 0x2C give a content length of 300.
    const std::uint32_t contentLength = static_cast<std::uint32_t>(file[0] << 8 | file[1]);
    // A file made but never completed still holds its zero fill.
    if (contentLength == 0) {
        QXLOG_ERR("File 0x%04x holds no content.", fileId);
        return QXR_INVALID_DATA;
    }
    // With no buffer the call is a size query, and only the content length comes back.
    if (!out) {
        *length = contentLength;
        return QXR_OK;
    }
    // *length is the buffer's size going in; a short buffer gets the needed size back and nothing
    // is copied.
    if (*length < contentLength) {
        *length = contentLength;
        return QXR_BUFFER_TOO_SMALL;
    }

    const std::uint32_t wanted = kLengthPrefixSize + contentLength;
    // For 300 bytes of content wanted is 302; if the first read gave 240, the other 62 are asked
    // for from offset 240. A file whose whole content came with the first block skips this step.
    if (read < wanted) {
        file.resize(wanted);
        std::uint32_t rest = wanted - read;
        // rest goes in as the count asked for and comes back as the count read, which is added to
        // read.
        status = device->ReadFile(fileId, read, file.data() + read, &rest, kPlainMode);
        read += rest;
    }
    // A file shorter than its prefix says is not handed out in part.
    if (status == QXR_OK && read < wanted) status = QXR_INVALID_DATA;
    if (status != QXR_OK) {
        QXLOG_ERR("Read file 0x%04x failed. rv = 0x%08x", fileId, status);
        return status;
    }
    // Only the bytes after the prefix go out.
    std::memcpy(out, file.data() + kLengthPrefixSize, contentLength);
    *length = contentLength;
    return QXR_OK;
}

QXR CLargeFileInAppShareMemory::ReadFile(IDevice* device, const char* serial,
                                         std::uint32_t serialLength, std::uint16_t appId,
                                         std::uint16_t fileId, std::uint8_t* out,
                                         std::uint32_t* length) {
    if (!device || !serial || serialLength == 0 || !out || !length || *length == 0) {
        return QXR_INVALID_PARAM;
    }
    if (QXR mapped = m_table.EnsureMapped()) return mapped;
    const CHeldInApp held(device, appId, kFileHoldWaitMs);
    QXR status = held.Status();
    // One read from offset 0 into the caller's buffer, with *length as its in-and-out count, no
    // prefix parsed and no copy kept.
    if (status == QXR_OK) status = device->ReadFile(fileId, 0, out, length, kPlainMode);
    if (status != QXR_OK) QXLOG_ERR("Read file 0x%04x failed. rv = 0x%08x", fileId, status);
    return status;
}

QXR CLargeFileInAppShareMemory::WriteFile(IDevice* device, const char* serial,
                                          std::uint32_t serialLength, std::uint16_t appId,
                                          std::uint16_t fileId, const std::uint8_t* data,
                                          std::uint32_t length) {
    return WriteFileAt(device, serial, serialLength, appId, fileId, data, 0, length);
}

// The serial number is not used: the write goes to the card under the held key, and no table entry
// is touched.
QXR CLargeFileInAppShareMemory::WriteFileAt(IDevice* device, const char*, std::uint32_t,
                                            std::uint16_t appId, std::uint16_t fileId,
                                            const std::uint8_t* data, std::uint32_t offset,
                                            std::uint32_t length) {
    if (!device || !data) return QXR_INVALID_PARAM;
    const CHeldInApp held(device, appId, kFileHoldWaitMs);
    QXR status = held.Status();
    if (status == QXR_OK) status = device->WriteFile(fileId, offset, data, length, kPlainMode);
    if (status != QXR_OK) QXLOG_ERR("CDevice-WriteFile failed. rv = 0x%08x", status);
    return status;
}

QXR CLargeFileInAppShareMemory::Invalidate(const char* serial, std::uint32_t serialLength,
                                           std::uint16_t appId) {
    // appId 0 drops the serial number's entries in every application.
    return m_table.Invalidate(serial, serialLength, appId);
}

QXR CLargeFileInAppShareMemory::DeleteFile(IDevice* device, const char* serial,
                                           std::uint32_t serialLength, std::uint16_t appId,
                                           std::uint16_t fileId) {
    if (!device || !serial || serialLength == 0) return QXR_INVALID_PARAM;
    if (QXR mapped = m_table.EnsureMapped()) return mapped;
    // The key is held until the copy is dropped, so that no read of the file comes between;
    // the table's lock is taken after the key's, with no command under it.
    const CHeldInApp held(device, appId, kFileHoldWaitMs);
    QXR status = held.Status();
    // The card's deletion comes first; a failed one leaves the table as it is.
    if (status == QXR_OK) status = device->DeleteFile(fileId);
    if (status != QXR_OK) {
        QXLOG_WRN("CLargeFileInAppShareMemory-DeleteFile failed. rv = 0x%08x", status);
        return status;
    }
    CScopedLock lock(&m_table);
    // If the table's lock cannot be had, its status comes back although the card has already
    // deleted the file.
    if (!lock.Held()) return lock.Status();
    // Bumping the counter keeps a card read that began before the deletion from storing its bytes
    // afterwards.
    m_table.Changed();
    // A serial number too long for the key field finds nothing, so only the card changes.
    if (FileEntryKey* entry = m_table.Find({serial, serialLength, appId, fileId}))
        m_table.Drop(entry);
    return QXR_OK;
}
