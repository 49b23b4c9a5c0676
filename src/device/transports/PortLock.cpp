#include "device/transports/PortLock.h"

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

#include "platform/ForkChild.h"
#include "platform/InProcessLock.h"
#include "platform/NSMutex.h"

namespace {

// Two bytes of the node carry the lock: the key's, and a gate that a waiter holds until it
// has the key, so that a holder that let the key go and wants it again waits behind it.
constexpr off_t kKeyByte = 0;
constexpr off_t kGateByte = 1;

// A thread cancelled in its wait is unwound past the address sanitizer, which would leave
// the guard bytes of the unwound frames marked on a stack the thread's end then uses: the
// frames a cancellation unwinds have none.
__attribute__((no_sanitize_address)) int SetLock(int fd, short type, off_t byte, bool bWait) {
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

// The waits in the kernel for the locks a caller could not take at once, on a thread that
// stays for the next one: a wait between users comes with every hand-over of a key that two
// users sign with, and a thread started for each cost more than the hand-over itself. A
// caller whose time is up cancels the thread in its wait, so that no lock comes to the file
// after the caller gave up, and the next wait starts another.
class CKernelWaiter {
public:
    // 0, an errno value, ETIMEDOUT, or EBUSY while another caller of the process (at
    // another key) waits through it.
    int Wait(int fd, off_t byte, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(m_lock);
        if (m_bBusy) return EBUSY;
        if (!m_bRunning && !_Start()) return EAGAIN;
        m_bBusy = true;
        m_fd = fd;
        m_byte = byte;
        m_bDone = false;
        m_bRequested = true;
        m_wake.notify_one();
        int error = 0;
        if (m_done.wait_until(guard, deadline, [this] { return m_bDone; })) {
            error = m_error;
        } else {
            _End(guard, true);
            // A lock it may have had as it went goes with it.
            error = m_bDone ? m_error : ETIMEDOUT;
            if (!m_bDone) SetLock(fd, F_UNLCK, byte, false);
        }
        m_bBusy = false;
        return error;
    }

    // As the device layer detaches: the idle thread ends before the library's code goes.
    void Stop() {
        std::unique_lock guard(m_lock);
        if (m_bRunning) _End(guard, false);
    }

    // In a forked child, which has none of its parent's threads: no thread waits, and no
    // caller waits through one; the next wait starts the child's own.
    void ForgetThreadInChild() { m_bRunning = m_bBusy = m_bRequested = m_bDone = m_bQuit = false; }

private:
    bool _Start() {
        m_bQuit = false;
        m_bRunning = ::pthread_create(&m_thread, nullptr, &CKernelWaiter::_Run, this) == 0;
        return m_bRunning;
    }

    // Cancelled in the kernel's wait, or ending after it (or idle): either way it ends.
    void _End(std::unique_lock<CInProcessMutex>& guard, bool bCancel) {
        m_bQuit = true;
        m_wake.notify_one();
        const pthread_t thread = m_thread;
        guard.unlock();
        if (bCancel) ::pthread_cancel(thread);
        ::pthread_join(thread, nullptr);
        guard.lock();
        m_bRunning = false;
        m_bQuit = false;
    }

    // Only the lock's wait may be cancelled.
    __attribute__((no_sanitize_address)) static void* _Run(void* argument) {
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        auto* waiter = static_cast<CKernelWaiter*>(argument);
        std::unique_lock guard(waiter->m_lock);
        while (true) {
            waiter->m_wake.wait(guard,
                                [waiter] { return waiter->m_bRequested || waiter->m_bQuit; });
            if (waiter->m_bQuit) return nullptr;
            waiter->m_bRequested = false;
            const int fd = waiter->m_fd;
            const off_t byte = waiter->m_byte;
            guard.unlock();
            ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            const int error = SetLock(fd, F_WRLCK, byte, true);
            ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            guard.lock();
            waiter->m_error = error;
            waiter->m_bDone = true;
            waiter->m_done.notify_one();
        }
    }

    CInProcessMutex m_lock;
    CInProcessCondition m_wake;
    CInProcessCondition m_done;
    pthread_t m_thread{};
    bool m_bRunning = false;
    bool m_bBusy = false;       // a caller waits through the thread
    bool m_bRequested = false;  // a wait the thread has not begun
    bool m_bDone = false;
    bool m_bQuit = false;
    int m_fd = -1;
    off_t m_byte = 0;
    int m_error = 0;
};

// Never destroyed: a library's exit handler may stop it after the statics with destructors
// are gone.
alignas(CKernelWaiter) unsigned char g_waiterStorage[sizeof(CKernelWaiter)];
CKernelWaiter* g_pWaiter = nullptr;
CInProcessMutex g_waiterMaking;

const CForkChildReset g_forgetWaiterThreadInChild([](void*) {
    if (g_pWaiter) g_pWaiter->ForgetThreadInChild();
});

CKernelWaiter& Waiter() {
    std::lock_guard making(g_waiterMaking);
    if (!g_pWaiter) g_pWaiter = new (g_waiterStorage) CKernelWaiter();
    return *g_pWaiter;
}

// A wait in the kernel on a thread of its own, which the caller cancels when its time is up.
struct LockWait {
    LockWait(int file, off_t lockByte) : fd(file), byte(lockByte) {}
    const int fd;
    const off_t byte;
    CInProcessMutex lock;
    CInProcessCondition done;
    bool bDone = false;
    int error = 0;
};

__attribute__((no_sanitize_address)) void* WaitInKernel(void* argument) {
    auto* wait = static_cast<LockWait*>(argument);
    const int error = SetLock(wait->fd, F_WRLCK, wait->byte, true);
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    {
        std::lock_guard guard(wait->lock);
        wait->error = error;
        wait->bDone = true;
    }
    wait->done.notify_one();
    return nullptr;
}

int WaitOnAThreadOfItsOwn(int fd, off_t byte, std::chrono::steady_clock::time_point deadline) {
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

// A caller that finds the process's waiting thread busy with another key's wait waits on a
// thread of its own.
int WaitUntil(int fd, off_t byte, std::chrono::steady_clock::time_point deadline) {
    const int error = Waiter().Wait(fd, byte, deadline);
    return error == EBUSY ? WaitOnAThreadOfItsOwn(fd, byte, deadline) : error;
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

void StopPortLockWaiter() {
    if (g_pWaiter) g_pWaiter->Stop();
}
