#include "pkcs11/PKCSImpl.h"

#include <utility>

#include "token/ISession.h"

bool CPKCSImpl::IsInitialized() {
    std::lock_guard lock(m_mutex);
    return m_bInitialized;
}

QXR CPKCSImpl::_CheckInitialized() {
    return IsInitialized() ? QXR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

QXR CPKCSImpl::_NotSupported() {
    QXR status = _CheckInitialized();
    return status != QXR_OK ? status : CKR_FUNCTION_NOT_SUPPORTED;
}

void CPKCSImpl::FinalizeTokenMgrIfDue() {
    std::uint32_t dwDue = 0;
    {
        std::lock_guard lock(m_mutex);
        dwDue = std::exchange(m_dwTokenMgrFinalizeDue, 0);
    }
    if (dwDue == 0) return;
    std::unique_lock lifetime(m_tokenMutexLifetime);
    for (; dwDue > 0; --dwDue) m_pTokenMgr->Finalize();
}

void CPKCSImpl::AddSession(ISession* session) {
    std::lock_guard lock(m_mutex);
    if (m_sessionPositions.contains(session)) return;
    auto position = m_sessions.insert(m_sessions.end(), session);
    m_sessionPositions.emplace(session, position);
}

void CPKCSImpl::RemoveSession(ISession* session) {
    std::lock_guard lock(m_mutex);
    auto found = m_sessionPositions.find(session);
    if (found == m_sessionPositions.end()) return;
    m_sessions.erase(found->second);
    m_sessionPositions.erase(found);
}

QXR CPKCSImpl::GetSession(CK_SESSION_HANDLE hSession, ISession** session) {
    *session = nullptr;
    // The token manager's handles are 32 bits wide; a wider value was never handed out.
    if (hSession == 0 || hSession > UINT32_MAX) return CKR_SESSION_HANDLE_INVALID;
    ISession* found = m_pTokenMgr->GetSession(static_cast<std::uint32_t>(hSession));
    if (!found) return CKR_SESSION_HANDLE_INVALID;
    {
        std::lock_guard lock(m_mutex);
        if (!m_sessionPositions.contains(found)) return CKR_SESSION_HANDLE_INVALID;
    }
    // Another process may have selected another application on the key meanwhile. The
    // answer does not stop the call: an operation on a key that is gone fails by itself.
    found->SwitchToCurrentApp(0);
    *session = found;
    return QXR_OK;
}

QXR CPKCSImpl::GetObject(CK_OBJECT_HANDLE hObject, IObject** object) {
    *object = nullptr;
    if (hObject == 0 || hObject > UINT32_MAX) return CKR_OBJECT_HANDLE_INVALID;
    IObject* found = m_pTokenMgr->GetObject(static_cast<std::uint32_t>(hObject));
    if (!found) return CKR_OBJECT_HANDLE_INVALID;
    *object = found;
    return QXR_OK;
}
