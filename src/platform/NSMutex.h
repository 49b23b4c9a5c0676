// In-process locks: the lock interface, its recursive in-process implementation and
// the scoped guard.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/StatusCode.h"

inline constexpr std::uint32_t INFINITE_WAIT = 0xFFFFFFFF;

class CNSMutex {
public:
    virtual ~CNSMutex() = default;
    // QXR_OK, or QXR_LOCK_ABANDONED when a cross-process lock was taken over from an owner
    // that died holding it: the caller holds the lock either way.
    virtual QXR Lock(std::uint32_t timeoutMs) = 0;
    virtual QXR Unlock() = 0;
};

constexpr bool IsLockHeld(QXR lockStatus) {
    return lockStatus == QXR_OK || lockStatus == QXR_LOCK_ABANDONED;
}

// Recursive for its owning thread, like a critical section; the time-out is ignored and
// Lock always waits until it owns the lock.
class CNSMutexInProcess final : public CNSMutex {
public:
    CNSMutexInProcess() = default;
    // Waits for a thread still inside to leave first.
    ~CNSMutexInProcess() override;
    CNSMutexInProcess(const CNSMutexInProcess&) = delete;
    CNSMutexInProcess& operator=(const CNSMutexInProcess&) = delete;

    QXR Lock(std::uint32_t timeoutMs) override;
    QXR Unlock() override;

private:
    std::recursive_mutex m_mutex;
};

// Locks the given mutex (when not null) for the lifetime of the guard; a lock that
// failed is not unlocked, an abandoned one is.
class CNSAutoLock {
public:
    CNSAutoLock(CNSMutex* mutex, std::uint32_t timeoutMs);
    ~CNSAutoLock();
    CNSAutoLock(const CNSAutoLock&) = delete;
    CNSAutoLock& operator=(const CNSAutoLock&) = delete;

    QXR Status() const { return m_status; }

private:
    CNSMutex* m_pMutex;
    QXR m_status = QXR_OK;
};
