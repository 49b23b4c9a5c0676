// For a child of a test that runs as root, after IsolateUserObjects: a small /dev/shm of its
// own, then filled to the last page by a file of root's, as any user can fill the machine's.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

inline bool MountSmallSharedMemory() {
    return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256k") == 0;
}

inline bool FillSharedMemory() {
    const int fd = ::open("/dev/shm/filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> page(4096, 'x');
    ssize_t written = 0;
    do {
        written = ::write(fd, page.data(), page.size());
    } while (written > 0 || (written < 0 && errno == EINTR));
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}
