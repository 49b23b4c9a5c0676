// Another holder of the kernel lock on a key's node or file: its key byte, taken on an open
// of its own, as a process of another user holds the key. It lets go once a waiter waits
// for it in the kernel, so that the waiter's wait is known to have been contended.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

class KernelLockHolder {
public:
    explicit KernelLockHolder(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        struct stat status {};
        if (m_fd >= 0 && ::fstat(m_fd, &status) == 0) m_inode = status.st_ino;
        m_bHeld = m_fd >= 0 && _Set(F_WRLCK);
    }
    ~KernelLockHolder() {
        if (m_fd >= 0) ::close(m_fd);
    }
    KernelLockHolder(const KernelLockHolder&) = delete;
    KernelLockHolder& operator=(const KernelLockHolder&) = delete;

    bool Held() const { return m_bHeld; }

    // Whether a request for a lock of the file waits in the kernel, within a generous bound.
    // The kernel lists one as "N: -> OFDLCK ADVISORY WRITE pid major:minor:inode start end".
    bool WaitForAWaiter() const {
        const std::string file = ":" + std::to_string(m_inode) + " ";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!_Waited(file)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // False when no waiter came; the lock goes either way.
    bool ReleaseOnceWaitedFor() {
        const bool bWaited = WaitForAWaiter();
        _Set(F_UNLCK);
        return bWaited;
    }

private:
    bool _Set(short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        return ::fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
    }

    static bool _Waited(const std::string& file) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(file) != std::string::npos)
                return true;
        return false;
    }

    int m_fd;
    ino_t m_inode = 0;
    bool m_bHeld = false;
};

// The call's answer, made while another holder held the file's lock until the call waited
// for it; kNotContended when the holder could not take the lock or no wait came.
inline constexpr int kNotContended = -1000;
template <typename Call>
int CallAgainstAHolder(const std::string& path, Call call) {
    KernelLockHolder holder(path);
    if (!holder.Held()) return kNotContended;
    bool bWaited = false;
    std::thread releaser([&] { bWaited = holder.ReleaseOnceWaitedFor(); });
    const int answer = static_cast<int>(call());
    releaser.join();
    return bWaited ? answer : kNotContended;
}
