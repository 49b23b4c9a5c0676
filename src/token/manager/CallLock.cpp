/*
 * Implements a recursive lock owned by one thread: Lock records the owner and sets a depth, Unlock
 * counts the depth down and wakes one waiter at zero, and a fork handler clears both in the child.
 */
#include "token/manager/CallLock.h"

#include <chrono>

#include "platform/InProcessLock.h"
#include "platform/NSMutex.h"

bool CCallLock::Lock(std::uint32_t timeoutMs) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(m_mutex);
    // A repeated Lock by the owner only deepens the count, so each Lock needs its own Unlock.
    if (m_owner == self) {
        ++m_dwDepth;
        return true;
    }
    auto isFree = [this] { return m_dwDepth == 0; };
    if (timeoutMs == INFINITE_WAIT)
        m_freed.wait(lock, isFree);
    else if (!m_freed.wait_for(lock, std::chrono::milliseconds(timeoutMs), isFree))
        return false;
    m_owner = self;
    m_dwDepth = 1;
    return true;
}

bool CCallLock::Unlock() {
    std::unique_lock lock(m_mutex);
    if (m_dwDepth == 0 || m_owner != std::this_thread::get_id()) return false;
    if (--m_dwDepth > 0) return true;
    m_owner = std::thread::id();
    // The mutex is released before the notify, so the woken thread can take it at once.
    lock.unlock();
    m_freed.notify_one();
    return true;
}

void CCallLock::_ForgetOwnerInChild(void* lock) {
    auto* callLock = static_cast<CCallLock*>(lock);
    callLock->m_owner = std::thread::id();
    callLock->m_dwDepth = 0;
}
