#include "device/OpenDevices.h"

#include <pthread.h>

#include <mutex>

#include "device/CardDevice.h"

namespace {

// Neither has a destructor, so that an object that goes after the statics still unlists.
std::mutex g_listLock;
COpenDevice* g_pFirst = nullptr;

}  // namespace

COpenDevice::COpenDevice(CDevice* device) : m_pDevice(device) {
    static const int s_freeInChild = ::pthread_atfork(
        [] { g_listLock.lock(); }, [] { g_listLock.unlock(); }, &COpenDevice::_FreeHoldsInChild);
    static_cast<void>(s_freeInChild);
    std::lock_guard lock(g_listLock);
    m_pNext = g_pFirst;
    if (g_pFirst) g_pFirst->m_pPrevious = this;
    g_pFirst = this;
}

COpenDevice::~COpenDevice() {
    std::lock_guard lock(g_listLock);
    if (m_pPrevious)
        m_pPrevious->m_pNext = m_pNext;
    else
        g_pFirst = m_pNext;
    if (m_pNext) m_pNext->m_pPrevious = m_pPrevious;
}

// The child's one thread is the one that forked, which took the list's lock before the fork:
// the lock is its own, and the list was whole as it forked.
void COpenDevice::_FreeHoldsInChild() {
    for (COpenDevice* open = g_pFirst; open; open = open->m_pNext)
        open->m_pDevice->ForgetHoldInChild();
    g_listLock.unlock();
}
