#include "platform/NSMutex.h"

CNSMutexInProcess::~CNSMutexInProcess() {
    m_mutex.lock();
    m_mutex.unlock();
}

QXR CNSMutexInProcess::Lock(std::uint32_t) {
    m_mutex.lock();
    return QXR_OK;
}

QXR CNSMutexInProcess::Unlock() {
    m_mutex.unlock();
    return QXR_OK;
}

CNSAutoLock::CNSAutoLock(CNSMutex* mutex, std::uint32_t timeoutMs) : m_pMutex(mutex) {
    if (m_pMutex) m_status = m_pMutex->Lock(timeoutMs);
}

CNSAutoLock::~CNSAutoLock() {
    if (m_pMutex && IsLockHeld(m_status)) m_pMutex->Unlock();
}
