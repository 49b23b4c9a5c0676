// A key's certificate cache file, open and locked exclusively against other processes and
// threads for the object's lifetime. The lock is taken on the file itself; a file deleted or
// replaced while the lock was awaited is opened again, so no record goes to a deleted file.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/CertCacheSlot.h"

class CCertCacheFile {
public:
    CCertCacheFile() = default;
    ~CCertCacheFile();
    CCertCacheFile(const CCertCacheFile&) = delete;
    CCertCacheFile& operator=(const CCertCacheFile&) = delete;

    // With create an absent file is made; without, it answers QXR_FILE_NOT_EXIST.
    QXR Open(const std::filesystem::path& file, bool create);
    // Unlocks and closes.
    void Close();

    // The number of slots; QXR_INVALID_DATA when the size is not whole slots or exceeds
    // kCertCacheMaxSlots of them.
    QXR SlotCount(std::size_t* count) const;
    // *read receives the bytes read; fewer than a slot answer QXR_FAILED.
    QXR ReadSlot(std::size_t index, CertCacheSlot* slot, std::size_t* read) const;
    // Writes the slot after the last; a failed write leaves the file as it was.
    QXR AppendSlot(const CertCacheSlot& slot);
    // Deletes the file; the lock is held until Close.
    QXR Delete();

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};
