/*
 * Writes new content into a mkstemp file beside the target, syncs it and renames it over the
 * target. CFileWriteLock serializes such writers through an exclusive flock on a separate lock
 * file, held from construction to destruction.
 */
#include "platform/FileReplace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/FileLockWait.h"

namespace {

int WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
    // Loops because write may take fewer bytes than asked; a zero-byte write is reported as EIO,
    // so the loop cannot spin.
    for (std::size_t done = 0; done < length;) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int ReplaceFileContent(const std::filesystem::path& file, const void* data, std::size_t length,
                       mode_t mode) {
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return errno;
    int error = ::fchmod(fd, mode) != 0 ? errno : 0;
    if (!error) error = WriteAll(fd, static_cast<const std::uint8_t*>(data), length);
    if (!error && ::fsync(fd) != 0) error = errno;
    // Close always runs, but its error counts only when no earlier step failed, so the first
    // failing step's errno is the one returned.
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
    if (error) ::unlink(temp.c_str());
    return error;
}

CFileWriteLock::CFileWriteLock(const std::filesystem::path& lockFile, mode_t mode) {
    m_error = m_file.Open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, mode);
    if (!m_error && !FlockWithin(m_file.Fd(), LOCK_EX, kFileLockWaitMs)) m_error = errno;
}

CFileWriteLock::~CFileWriteLock() { UnlockAndClose(m_file); }
