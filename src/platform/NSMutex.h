// In-process locks: the lock interface and its recursive in-process implementation
// (platform/ScopedLock.h holds any lock for a scope).
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/InProcessLock.h"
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
    CInProcessRecursiveMutex m_mutex;
};
