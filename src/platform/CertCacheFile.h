// A key's certificate cache file, open and locked exclusively against other processes and
// threads for the object's lifetime. The lock is taken on the file itself; a file deleted or
// replaced while the lock was awaited is opened again, so no record goes to a deleted file.
// The classes of the certificates lie beside it, one byte a slot in "<file>.class", written
// and read under the same lock.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/CertCacheSlot.h"
#include "platform/LockCarryingFile.h"

class CCertCacheFile {
public:
    CCertCacheFile() = default;
    ~CCertCacheFile();
    CCertCacheFile(const CCertCacheFile&) = delete;
    CCertCacheFile& operator=(const CCertCacheFile&) = delete;

    // With create an absent file is made; without, it answers QXR_FILE_NOT_EXIST. A lock
    // another process keeps past kFileLockWaitMs answers QXR_FAILED.
    QXR Open(const std::filesystem::path& file, bool create);
    // Unlocks and closes.
    void Close();

    // The number of slots; QXR_INVALID_DATA when the size is not whole slots or exceeds
    // kCertCacheMaxSlots of them.
    QXR SlotCount(std::size_t* count) const;
    // *read receives the bytes read; fewer than a slot answer QXR_FAILED.
    QXR ReadSlot(std::size_t index, CertCacheSlot* slot, std::size_t* read) const;
    // The class kept for the slot; kCertClassNotKept when none is.
    std::uint8_t ReadClass(std::size_t index) const;
    // Writes the slot after the last and its class; a failed write leaves the file as it was.
    QXR AppendSlot(const CertCacheSlot& slot, std::uint8_t certClass);
    // Writes the slot and its class in place of a slot that holds no certificate. The slot's
    // first byte goes last, so an interrupted write leaves a slot that holds none.
    QXR WriteSlot(std::size_t index, const CertCacheSlot& slot, std::uint8_t certClass);
    // Zeroes the slot and its class, its first byte first: the slot holds no certificate
    // from then on, and a later WriteSlot may take it.
    QXR ClearSlot(std::size_t index);
    // Deletes the file and its classes; the lock is held until Close.
    QXR Delete();

private:
    std::filesystem::path ClassPath() const;

    std::filesystem::path m_path;
    CLockCarryingFile m_file;
    int m_classFd = -1;
};
