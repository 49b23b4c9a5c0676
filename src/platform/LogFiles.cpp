/*
 * Picks and opens the file that one log line goes to. Files "<module>_<index>.log" are filled from
 * index 0 upward. When every allowed file has reached the size limit, file 0 is dropped and the
 * others shift down, freeing the last index. All names are looked up relative to a folder
 * descriptor opened without following a symlink and checked to belong to the effective user.
 */
#include "platform/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// File indices have at most four digits.
constexpr std::int32_t kMostLogFiles = 10000;

// Base "XQ_" with index 3 gives "XQ_3.log".
std::string FileName(const std::string& base, std::int32_t index) {
    return base + std::to_string(index) + ".log";
}

bool Exists(int folder, const std::string& name, struct stat* status) {
    // A symlink counts as present, and its own size is the one read.
    return ::fstatat(folder, name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Drops file 0 and moves every other file one index down.
void RotateFiles(int folder, const std::string& base, std::int32_t fileNumber) {
    ::unlinkat(folder, FileName(base, 0).c_str(), 0);
    struct stat status {};
    // The shift stops at the first missing index. With 3 files, 0 is removed, 1 becomes 0 and 2
    // becomes 1, leaving index 2 free.
    for (std::int32_t k = 1; k <= fileNumber && Exists(folder, FileName(base, k), &status); ++k)
        ::renameat(folder, FileName(base, k).c_str(), folder, FileName(base, k - 1).c_str());
}

std::int32_t ChooseFile(int folder, const std::string& base, std::int32_t maxFileSize,
                        std::int32_t maxFileNumber) {
    // A limit of 0 or less always writes to file 0.
    if (maxFileSize <= 0) return 0;
    // At least two files and at most 10000: a setting of 0 or 1 becomes 2.
    const std::int32_t fileNumber = std::clamp(maxFileNumber, 2, kMostLogFiles);
    for (std::int32_t i = 0; i < fileNumber; ++i) {
        struct stat status {};
        // The first index that is missing or under the limit. With a limit of 100 and sizes 100
        // and 40, index 1 is chosen. The check comes before the write, so a file can end past the
        // limit.
        if (!Exists(folder, FileName(base, i), &status) || status.st_size < maxFileSize) return i;
    }
    RotateFiles(folder, base, fileNumber);
    return fileNumber - 1;
}

}  // namespace

bool IsLogFolderMissing(const std::string& folder) {
    struct stat status {};
    // Only ENOENT and ENOTDIR count as missing; any other error, a denied permission say, counts
    // as present.
    return ::lstat(folder.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

int OpenLogFileForLine(const std::string& folder, const std::string& moduleName,
                       std::int32_t maxFileSize, std::int32_t maxFileNumber) {
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) return -1;
    struct stat status {};
    int fd = -1;
    // A folder owned by another user gives -1 without anything in it being touched.
    if (::fstat(folderFd, &status) == 0 && status.st_uid == ::geteuid()) {
        const std::string base = moduleName + "_";
        const std::int32_t index = ChooseFile(folderFd, base, maxFileSize, maxFileNumber);
        // O_NOFOLLOW refuses a symlink in the file's place, O_APPEND keeps each write at the end,
        // and a new file is made readable and writable by its owner only.
        fd = ::openat(folderFd, FileName(base, index).c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    }
    ::close(folderFd);
    return fd;
}
