// The lock the calls of one process run under, one after another: recursive for the thread
// that holds it, and waited for at most a given time. Processes are kept apart at the key
// itself (the device lock), so a call that sends the key nothing waits for no other process.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/InProcessLock.h"

class CCallLock {
public:
    // False when another thread kept the lock for timeoutMs (INFINITE_WAIT: no limit).
    bool Lock(std::uint32_t timeoutMs);
    // False when the calling thread does not hold the lock.
    bool Unlock();

private:
    // A forked child's one thread holds it not.
    static void _ForgetOwnerInChild(void* lock);

    CInProcessMutex m_mutex;
    CInProcessCondition m_freed;
    std::thread::id m_owner;
    std::uint32_t m_dwDepth = 0;
    CForkChildReset m_forgetOwnerInChild{_ForgetOwnerInChild, this};
};
