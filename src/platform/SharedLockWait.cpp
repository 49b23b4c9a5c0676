/*
 * Waits in full only while no earlier wait timed out; after a timeout it only tries, until the
 * mutex is had again.
 */
#include "platform/SharedLockWait.h"

WaitResult CSharedLockWait::Wait(CNamedMutex* mutex, bool* waited) {
    const bool bStuck = m_bHolderStuck.load();
    if (waited) *waited = !bStuck;
    const WaitResult result = mutex->Wait(bStuck ? 0 : kSharedLockWaitMs);
    if (result == WaitResult::Acquired || result == WaitResult::Abandoned)
        m_bHolderStuck = false;
    else if (result == WaitResult::Timeout)
        m_bHolderStuck = true;
    return result;
}
