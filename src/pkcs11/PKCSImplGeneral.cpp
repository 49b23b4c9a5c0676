#include "pkcs11/BlankPadded.h"
#include "pkcs11/PKCSImpl.h"

namespace {

constexpr int kStartDeviceMonitoring = 1;
constexpr char kManufacturerID[] = "Tavrimon";
constexpr char kLibraryDescription[] = "PKCS#11 cryptoki module";
constexpr CK_VERSION kCryptokiVersion = {2, 11};
constexpr CK_VERSION kLibraryVersion = {1, 0};

}  // namespace

// Every C_Initialize counts, also one answered CKR_CRYPTOKI_ALREADY_INITIALIZED, so that
// each caller's C_Finalize is balanced; one the token manager refuses (its shared tables
// found no room) does not. The arguments are not read.
QXR CPKCSImpl::Initialize(CK_VOID_PTR) {
    std::lock_guard lock(m_mutex);
    QXR status = CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (!m_bInitialized) {
        if (QXR refused = m_pTokenMgr->Initialize(kStartDeviceMonitoring)) return refused;
        m_bInitialized = true;
        status = CKR_OK;
    }
    ++m_dwInitCount;
    return status;
}

// The C_Finalize that ends the count closes the sessions this library opened, giving back
// the token references they keep, and leaves the token manager's finalisation to the
// frame, which runs it after releasing the token manager's lock: the finalisation closes
// the mutex, which must be free by then.
QXR CPKCSImpl::Finalize(CK_VOID_PTR pReserved) {
    if (pReserved) return CKR_ARGUMENTS_BAD;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (--m_dwInitCount > 0) return CKR_OK;
        m_bInitialized = false;
        ++m_dwTokenMgrFinalizeDue;
    }
    _CloseListedSessions(std::nullopt);
    return CKR_OK;
}

QXR CPKCSImpl::GetInfo(CK_INFO_PTR pInfo) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    CK_INFO info{};
    info.cryptokiVersion = kCryptokiVersion;
    PutBlankPadded(info.manufacturerID, kManufacturerID);
    info.flags = 0;
    PutBlankPadded(info.libraryDescription, kLibraryDescription);
    info.libraryVersion = kLibraryVersion;
    *pInfo = info;
    return CKR_OK;
}
