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
    auto sessions = m_sessions.Lock();
    if (sessions->positions.contains(session)) return;
    auto position = sessions->order.insert(sessions->order.end(), session);
    sessions->positions.emplace(session, position);
}

void CPKCSImpl::RemoveSession(ISession* session) {
    auto sessions = m_sessions.Lock();
    auto found = sessions->positions.find(session);
    if (found == sessions->positions.end()) return;
    sessions->order.erase(found->second);
    sessions->positions.erase(found);
}

QXR CPKCSImpl::GetSession(CK_SESSION_HANDLE hSession, ISession** session, KeyUse use,
                          std::optional<CSessionAtWork>* atWork) {
    const QXR status = _FindSession(hSession, session);
    if (status != QXR_OK) return status;
    if (atWork) atWork->emplace(**session);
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
    if (!m_sessions.Read()->positions.contains(found) || found->IsLeftByAParentsThread())
        return CKR_SESSION_HANDLE_INVALID;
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
// that is half closed; moving them to a list of their own allocates nothing. One a parent's
// thread was at work in is left as it is, with the token reference it kept.
void CPKCSImpl::_CloseListedSessions(std::optional<CK_SLOT_ID> slotID) {
    std::list<ISession*> closing;
    {
        auto sessions = m_sessions.Lock();
        for (auto position = sessions->order.begin(); position != sessions->order.end();) {
            const auto next = std::next(position);
            ISession* session = *position;
            if (session->IsLeftByAParentsThread()) {
                sessions->positions.erase(session);
                sessions->order.erase(position);
            } else if (!slotID || session->GetSlotID() == *slotID) {
                sessions->positions.erase(session);
                closing.splice(closing.end(), sessions->order, position);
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
