#include "device/transports/PortLock.h"

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/NSMutex.h"

namespace {

// Two bytes of the node carry the lock: the key's, and a gate that a waiter holds until it
// has the key, so that a holder that let the key go and wants it again waits behind it.
constexpr off_t kKeyByte = 0;
constexpr off_t kGateByte = 1;

int SetLock(int fd, short type, off_t byte, bool bWait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    while (::fcntl(fd, bWait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// A wait in the kernel on a thread of its own, which the caller cancels when its time is up.
struct LockWait {
    LockWait(int file, off_t lockByte) : fd(file), byte(lockByte) {}
    const int fd;
    const off_t byte;
    std::mutex lock;
    std::condition_variable done;
    bool bDone = false;
    int error = 0;
};

// A thread cancelled in its wait is unwound past the address sanitizer, which would leave
// the guard bytes of the unwound frames marked on a stack the thread's end then uses: this
// frame, the only one a cancellation unwinds, has none.
__attribute__((no_sanitize_address)) void* WaitInKernel(void* argument) {
    auto* wait = static_cast<LockWait*>(argument);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = wait->byte;
    lock.l_len = 1;
    int error = 0;
    while (::fcntl(wait->fd, F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    {
        std::lock_guard guard(wait->lock);
        wait->error = error;
        wait->bDone = true;
    }
    wait->done.notify_one();
    return nullptr;
}

int WaitUntil(int fd, off_t byte, std::chrono::steady_clock::time_point deadline) {
    LockWait wait{fd, byte};
    pthread_t waiter;
    if (::pthread_create(&waiter, nullptr, WaitInKernel, &wait) != 0) return EAGAIN;
    bool bDone = false;
    {
        std::unique_lock guard(wait.lock);
        bDone = wait.done.wait_until(guard, deadline, [&wait] { return wait.bDone; });
    }
    if (!bDone) ::pthread_cancel(waiter);
    ::pthread_join(waiter, nullptr);
    if (wait.bDone) return wait.error;
    // Cancelled in the kernel's wait: a lock it may have had as it went goes with it.
    SetLock(fd, F_UNLCK, byte, false);
    return ETIMEDOUT;
}

int Take(int fd, off_t byte, std::uint32_t timeoutMs,
         std::chrono::steady_clock::time_point deadline) {
    const int error = SetLock(fd, F_WRLCK, byte, false);
    if (error != EAGAIN && error != EACCES) return error;
    if (timeoutMs == INFINITE_WAIT) return SetLock(fd, F_WRLCK, byte, true);
    return WaitUntil(fd, byte, deadline);
}

}  // namespace

int LockOpenFile(int fd, std::uint32_t timeoutMs) {
    if (fd < 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (const int error = Take(fd, kGateByte, timeoutMs, deadline)) return error;
    const int error = Take(fd, kKeyByte, timeoutMs, deadline);
    SetLock(fd, F_UNLCK, kGateByte, false);
    return error;
}

void UnlockOpenFile(int fd) {
    if (fd >= 0) SetLock(fd, F_UNLCK, kKeyByte, false);
}
