#include "pkcs11/PKCSImpl.h"

#include <iterator>
#include <utility>

#include "device/Device.h"
#include "platform/InProcessLock.h"
#include "token/session/ISession.h"
#include "token/token/IToken.h"

namespace {

constexpr int kSlotHoldsKey = 1;

}  // namespace

bool CPKCSImpl::IsInitialized() {
    std::lock_guard lock(m_mutex);
    return m_bInitialized;
}

QXR CPKCSImpl::_CheckInitialized() {
    return IsInitialized() ? QXR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

bool CPKCSImpl::_IsSlotID(CK_SLOT_ID slotID) { return slotID >= 1 && slotID <= QX_MAX_DEV_SUM; }

QXR CPKCSImpl::_GetPresentToken(CK_SLOT_ID slotID, IToken** token) {
    *token = nullptr;
    const auto slot = static_cast<std::uint32_t>(slotID);
    int slotStatus = 0;
    QXR status = m_pTokenMgr->GetSlotStatus(slot, &slotStatus);
    if (status != QXR_OK) return status;
    if (slotStatus != kSlotHoldsKey) return CKR_TOKEN_NOT_PRESENT;
    status = m_pTokenMgr->GetToken(&slot, TOKEN_KEY_SLOT_ID, token);
    if (status != QXR_OK || !*token) {
        *token = nullptr;
        if (status == QXR_NO_MEMORY) return CKR_HOST_MEMORY;
        return status == QXR_MUTEX_FAILED ? CKR_DEVICE_ERROR : CKR_DEVICE_REMOVED;
    }
    return QXR_OK;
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

QXR CPKCSImpl::GetSession(CK_SESSION_HANDLE hSession, ISession** session, KeyUse use) {
    const QXR status = _FindSession(hSession, session);
    if (status != QXR_OK) return status;
    // Another process may have selected another application on the key meanwhile. The
    // answer does not stop the call: an operation on a key that is gone fails by itself.
    if (use == KeyUse::Nothing)
        (*session)->SwitchToCurrentAppIfMoved();
    else
        (*session)->SwitchToCurrentApp(0);
    return QXR_OK;
}

QXR CPKCSImpl::_FindSession(CK_SESSION_HANDLE hSession, ISession** session) {
    *session = nullptr;
    // The token manager's handles are 32 bits wide; a wider value was never handed out.
    if (hSession == 0 || hSession > UINT32_MAX) return CKR_SESSION_HANDLE_INVALID;
    ISession* found = m_pTokenMgr->GetSession(static_cast<std::uint32_t>(hSession));
    if (!found) return CKR_SESSION_HANDLE_INVALID;
    {
        std::lock_guard lock(m_mutex);
        if (!m_sessionPositions.contains(found)) return CKR_SESSION_HANDLE_INVALID;
    }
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

// The sessions leave the list before they are closed, so that no other call can find one
// that is half closed; moving them to a list of their own allocates nothing.
void CPKCSImpl::_CloseListedSessions(std::optional<CK_SLOT_ID> slotID) {
    std::list<ISession*> closing;
    {
        std::lock_guard lock(m_mutex);
        for (auto position = m_sessions.begin(); position != m_sessions.end();) {
            const auto next = std::next(position);
            if (!slotID || (*position)->GetSlotID() == *slotID) {
                m_sessionPositions.erase(*position);
                closing.splice(closing.end(), m_sessions, position);
            }
            position = next;
        }
    }
    for (ISession* session : closing) _CloseDelistedSession(session);
}

// The token destroys the session; the token itself lives on at least until the reference
// that C_OpenSession kept is given back.
QXR CPKCSImpl::_CloseDelistedSession(ISession* session) {
    IToken* token = session->GetIToken();
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    const QXR status = token->CloseSession(session);
    m_pTokenMgr->ReleaseToken(token);
    return status;
}
