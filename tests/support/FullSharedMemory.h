// For a child of a test that runs as root, after IsolateUserObjects: a small /dev/shm of its
// own, then filled by a file of root's, as any user can fill the machine's, to the last page
// or to the few pages asked for. Or, for a test that runs as root in a mount namespace of
// its own, such a /dev/shm for the test's lifetime.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

inline constexpr std::size_t kSharedMemoryPage = 4096;

inline bool MountSmallSharedMemory() {
    return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=1m") == 0;
}

// Leaves pagesLeft pages free. The filler's descriptor, which frees the room again when it
// truncates the file (also in a child that became another user since), or -1.
inline int FillSharedMemory(std::size_t pagesLeft = 0) {
    const int fd = ::open("/dev/shm/filler", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::vector<char> page(kSharedMemoryPage, 'x');
    ssize_t written = 0;
    do {
        written = ::write(fd, page.data(), page.size());
    } while (written > 0 || (written < 0 && errno == EINTR));
    struct stat filled {};
    const bool full = errno == ENOSPC && ::fstat(fd, &filled) == 0 &&
                      static_cast<std::size_t>(filled.st_size) >= pagesLeft * kSharedMemoryPage;
    if (!full ||
        ::ftruncate(fd, filled.st_size - static_cast<off_t>(pagesLeft * kSharedMemoryPage)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives back every page of the filler's.
inline bool FreeSharedMemory(int filler) { return ::ftruncate(filler, 0) == 0; }

// A small /dev/shm, full to the last page until Free, unmounted at the end.
class ScopedFullSharedMemory {
public:
    ScopedFullSharedMemory() : m_bMounted(MountSmallSharedMemory()), m_filler(FillSharedMemory()) {}
    ~ScopedFullSharedMemory() {
        if (m_filler >= 0) ::close(m_filler);
        if (m_bMounted) ::umount2("/dev/shm", MNT_DETACH);
    }
    ScopedFullSharedMemory(const ScopedFullSharedMemory&) = delete;
    ScopedFullSharedMemory& operator=(const ScopedFullSharedMemory&) = delete;

    bool Full() const { return m_bMounted && m_filler >= 0; }
    bool Free() const { return FreeSharedMemory(m_filler); }

private:
    bool m_bMounted;
    int m_filler;
};
