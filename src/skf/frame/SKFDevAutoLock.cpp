#include "skf/frame/SKFDevAutoLock.h"

#include "platform/NamedObjects.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKFLibrary.h"
#include "skf/frame/SKFLog.h"
#include "token/manager/ITokenMgr.h"

CSKFDevAutoLock::CSKFDevAutoLock(CSKeyDevice* device) : m_pSKDevice(device) {
    if (CNamedMutex* mutex = m_pSKDevice ? m_pSKDevice->GetSKFMutex() : nullptr) {
        const WaitResult wait = mutex->Wait(kSKFLockTimeoutMs);
        if (wait != WaitResult::Acquired && wait != WaitResult::Abandoned) {
            SKF_LOG(LOG_ERR, "Dev %s : waiting for the SKF mutex failed.",
                    m_pSKDevice->GetDevName());
            return;
        }
        m_bMutexHeld = true;
    }
    if ((m_pTokenMgr = SKFTokenMgr())) {
        const QXR status = m_pTokenMgr->Lock(kSKFLockTimeoutMs);
        if (status != QXR_OK) {
            SKF_LOG(LOG_ERR, "ITokenMgr::Lock failed. usrv = 0x%08x", status);
            if (m_bMutexHeld) m_pSKDevice->GetSKFMutex()->Release();
            m_bMutexHeld = false;
            return;
        }
        m_bTokenMgrLocked = true;
    }
    m_bLocked = true;
}

CSKFDevAutoLock::~CSKFDevAutoLock() {
    try {
        if (m_bTokenMgrLocked) m_pTokenMgr->Unlock();
    } catch (...) {
    }
    try {
        if (m_bMutexHeld) m_pSKDevice->GetSKFMutex()->Release();
    } catch (...) {
    }
}
