#include "device/transports/PortLock.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/NSMutex.h"

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(1);

}  // namespace

int LockOpenFile(int fd, std::uint32_t timeoutMs) {
    if (fd < 0) return 0;
    const bool bWait = timeoutMs == INFINITE_WAIT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (::flock(fd, bWait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(kRetryPause);
    }
    return 0;
}

void UnlockOpenFile(int fd) {
    if (fd >= 0) ::flock(fd, LOCK_UN);
}
