/*
 * Sets up the lock scope of one export call. The constructor takes a share of the token mutex's
 * lifetime, exclusive for C_Initialize, then the token manager's lock, and records a refusal
 * instead of throwing. End undoes both, the lock first. Unlocked frames take neither.
 */
#include "pkcs11/PKCSCall.h"

CCallScope::CCallScope(CPKCSImpl& impl, FrameKind kind) : m_impl(impl) {
    if (kind == FrameKind::Unlocked) return;
    if (kind == FrameKind::Initialize) {
        m_exclusiveLifetime = std::unique_lock(impl.TokenMutexLifetime());
    } else {
        m_sharedLifetime = std::shared_lock(impl.TokenMutexLifetime());
    }

    QXR lockStatus = impl.TokenMgr()->Lock(kTokenLockTimeoutMs);
    if (lockStatus == QXR_OK) {
        m_bLocked = true;
        return;
    }
    // Before the first C_Initialize and after the last C_Finalize the token manager has no
    // mutex and there is nothing to guard.
    bool bNothingToGuard = lockStatus == QXR_INVALID_HANDLE &&
                           (kind == FrameKind::Initialize || !impl.IsInitialized());
    if (bNothingToGuard) return;
    PKCS_LOG(LOG_ERR, "ITokenMgr::Lock failed. usrv = 0x%08x", lockStatus);
    // Any other lock failure refuses the call. The lifetime share stays held until End, which the
    // destructor runs.
    m_refusal = QXR_FAILED;
}

void CCallScope::End() noexcept {
    if (m_bLocked) {
        m_bLocked = false;
        try {
            m_impl.TokenMgr()->Unlock();
        } catch (...) {
        }
    }
    if (m_sharedLifetime.owns_lock()) m_sharedLifetime.unlock();
    if (m_exclusiveLifetime.owns_lock()) m_exclusiveLifetime.unlock();
}
