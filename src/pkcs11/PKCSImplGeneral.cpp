#include "pkcs11/PKCSImpl.h"

namespace {

constexpr int kStartDeviceMonitoring = 1;

}  // namespace

// Every C_Initialize counts, also one answered CKR_CRYPTOKI_ALREADY_INITIALIZED, so that
// each caller's C_Finalize is balanced. The arguments are not read.
QXR CPKCSImpl::Initialize(CK_VOID_PTR) {
    std::lock_guard lock(m_mutex);
    QXR status = CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (!m_bInitialized) {
        m_pTokenMgr->Initialize(kStartDeviceMonitoring);
        m_bInitialized = true;
        status = CKR_OK;
    }
    ++m_dwInitCount;
    return status;
}

// The C_Finalize that ends the count leaves the token manager's finalisation to the frame,
// which runs it after releasing the token manager's lock: the finalisation closes the
// mutex, which must be free by then. The token manager's finalisation closes every session
// of the library, so their list is emptied.
QXR CPKCSImpl::Finalize(CK_VOID_PTR pReserved) {
    if (pReserved) return CKR_ARGUMENTS_BAD;
    std::lock_guard lock(m_mutex);
    if (!m_bInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (--m_dwInitCount == 0) {
        m_bInitialized = false;
        m_sessions.clear();
        m_sessionPositions.clear();
        ++m_dwTokenMgrFinalizeDue;
    }
    return CKR_OK;
}

QXR CPKCSImpl::GetInfo(CK_INFO_PTR) { return _NotSupported(); }
