/*
 * Checks, and optionally creates, a folder through one open descriptor, so the owner and mode
 * checks apply to the folder actually opened and not to whatever the path names later.
 * PrivateFolder also narrows the mode to the owner; IsClosedFolder only inspects.
 */
#include "platform/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

QXR PrivateFolder(const std::string& path, bool create) {
    // An existing entry is not an error here; the open below decides whether it is acceptable.
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return QXR_FAILED;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return QXR_FILE_NOT_EXIST;
        // O_NOFOLLOW makes a link fail with ELOOP, and O_DIRECTORY makes a non-folder fail with
        // ENOTDIR.
        return errno == ENOTDIR || errno == ELOOP || errno == EACCES ? QXR_ACCESS_DENIED
                                                                     : QXR_FAILED;
    }
    struct stat status {};
    QXR result = QXR_OK;
    // A folder with any group or other bit set is chmodded to 0700 through the descriptor. A
    // failing chmod and a foreign owner both give QXR_ACCESS_DENIED.
    if (::fstat(fd, &status) != 0) {
        result = QXR_FAILED;
    } else if (status.st_uid != ::geteuid() ||
               ((status.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        result = QXR_ACCESS_DENIED;
    }
    ::close(fd);
    return result;
}

bool IsClosedFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    const bool closed = ::fstat(fd, &status) == 0 &&
                        (status.st_uid == ::geteuid() || status.st_uid == 0) &&
                        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    ::close(fd);
    return closed;
}
