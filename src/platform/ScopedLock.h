// A lock held for a scope, whatever kind it is: an in-process or named mutex, the device
// mutex, a cache's or shared table's mutex, the token manager's lock. The constructor takes
// it with the lockable's Lock(arguments...), which answers a QXR; the destructor lets go
// only of a lock that was taken, an abandoned one included. A null lockable holds nothing.
#pragma once

#include "platform/NSMutex.h"
#include "platform/StatusCode.h"

template <class TLockable>
class CScopedLock {
public:
    template <class... TArgs>
    explicit CScopedLock(TLockable* lockable, TArgs... arguments)
        : m_pLockable(lockable), m_status(lockable ? lockable->Lock(arguments...) : QXR_OK) {}
    ~CScopedLock() { Unlock(); }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

    QXR Status() const { return m_status; }
    bool Held() const { return m_pLockable && IsLockHeld(m_status); }

    // Lets go before the end of the scope.
    void Unlock() {
        if (Held()) m_pLockable->Unlock();
        m_pLockable = nullptr;
    }

private:
    TLockable* m_pLockable;
    QXR m_status;
};
