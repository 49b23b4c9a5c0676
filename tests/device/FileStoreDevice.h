// A device whose card is a set of files in memory, answering the file operations the way
// a key does (a read past the end ends short, a write past the end is refused) and counting
// them, so a test sees every card access a cache makes. The key's count of file changes is
// one for every such device of the test's process and of the children it forks, as card
// facts only this user writes would tell it: each write moves it before it lands.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "device/CardDevice.h"

class CFileStoreDevice : public CDevice {
public:
    using Bytes = std::vector<std::uint8_t>;

    std::map<std::uint16_t, Bytes> files;
    int reads = 0;
    int writes = 0;
    // The next write stores only its first half and then fails with this status.
    QXR failNextWrite = QXR_OK;
    // Runs once after the next card read has copied its bytes.
    std::function<void()> afterNextRead;
    // Runs once as the next write is sent, after the count moved for it.
    std::function<void()> duringNextWrite;

    // The count, 1 as a test starts; 0 stands for a key without facts. Made before the first
    // fork, so that the children share it.
    static std::uint64_t& FileChanges() {
        static std::uint64_t unshared = 0;
        static void* shared = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return shared != MAP_FAILED ? *static_cast<std::uint64_t*>(shared) : unshared;
    }

    std::uint64_t FileCopyStamp() override { return FileChanges(); }
    void GetFileChangeCounts(std::uint64_t* all, std::uint64_t* own) override {
        *all = FileChanges();
        *own = static_cast<std::uint64_t>(writes);
    }

    QXR ReadFile(std::uint16_t fileId, std::uint32_t offset, std::uint8_t* out,
                 std::uint32_t* length, std::uint32_t mode) override {
        ++reads;
        auto file = files.find(fileId);
        if (file == files.end()) return kFileNotFound;
        if (mode != 1) return QXR_FAILED;
        const std::size_t available =
            offset < file->second.size() ? file->second.size() - offset : 0;
        *length = static_cast<std::uint32_t>(std::min<std::size_t>(*length, available));
        std::copy_n(file->second.begin() + offset, *length, out);
        if (afterNextRead) std::exchange(afterNextRead, nullptr)();
        return QXR_OK;
    }

    QXR WriteFile(std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data,
                  std::uint32_t length, std::uint32_t mode) override {
        ++writes;
        if (FileChanges() != 0) ++FileChanges();
        if (duringNextWrite) std::exchange(duringNextWrite, nullptr)();
        auto file = files.find(fileId);
        if (file == files.end()) return kFileNotFound;
        if (mode != 1) return QXR_FAILED;
        if (std::size_t{offset} + length > file->second.size()) return QXR_DATA_LEN_RANGE;
        if (failNextWrite != QXR_OK) {
            std::copy_n(data, length / 2, file->second.begin() + offset);
            return std::exchange(failNextWrite, QXR_OK);
        }
        std::copy_n(data, length, file->second.begin() + offset);
        return QXR_OK;
    }

    QXR DeleteFile(std::uint16_t fileId) override {
        return files.erase(fileId) == 1 ? QXR_OK : kFileNotFound;
    }

    static constexpr QXR kFileNotFound = 0xC0006A82;

protected:
    QXR __Open(const char*) override { return QXR_OK; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                   std::uint32_t) override {
        return QXR_NOT_SUPPORTED;
    }
};
