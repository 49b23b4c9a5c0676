/*
 * Forwards the lock interface to a recursive mutex of this process; Lock and Unlock always return
 * QXR_OK.
 */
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
