// Session functions: opening and closing sessions, their information and login.
#include <cstdint>

#include "pkcs11/PKCSImplOnSession.h"
#include "token/token/IToken.h"

// A session keeps the token reference taken here until it is closed.
QXR CPKCSImpl::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                           CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!_IsSlotID(slotID)) return CKR_SLOT_ID_INVALID;
    if (!phSession) return CKR_ARGUMENTS_BAD;
    *phSession = 0;

    IToken* token = nullptr;
    status = _GetPresentToken(slotID, &token);
    if (status != QXR_OK) return status;
    ISession* session = nullptr;
    status = token->OpenSession(static_cast<std::uint32_t>(flags), pApplication, Notify, &session);
    if (status == QXR_OK && !session) status = CKR_GENERAL_ERROR;
    if (status != QXR_OK) {
        m_pTokenMgr->ReleaseToken(token);
        return status;
    }
    try {
        AddSession(session);
    } catch (...) {
        token->CloseSession(session);
        m_pTokenMgr->ReleaseToken(token);
        throw;
    }
    *phSession = session->GetHandle();
    return CKR_OK;
}

// The token destroys the session whatever it answers, so the session leaves the list and
// gives its kept token reference back in every case. A removed token is held over the
// close, as the token manager no longer holds it. Closing sends nothing to the key, so its
// application is not checked.
QXR CPKCSImpl::CloseSession(CK_SESSION_HANDLE hSession) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    ISession* session = nullptr;
    status = _FindSession(hSession, &session);
    if (status != QXR_OK) return status;
    IToken* token = session->GetIToken();
    if (!token) return CKR_TOKEN_NOT_PRESENT;

    const bool bHeld = token->IsRemoved() != 0;
    if (bHeld) token->AddRef();
    RemoveSession(session);
    status = _CloseDelistedSession(session);
    if (bHeld) m_pTokenMgr->ReleaseToken(token);
    return status == QXR_DEVICE_REMOVED ? CKR_OK : status;
}

// Sessions of other slots stay open; whether a key is in the slot is not asked.
QXR CPKCSImpl::CloseAllSessions(CK_SLOT_ID slotID) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!_IsSlotID(slotID)) return CKR_SLOT_ID_INVALID;
    _CloseListedSessions(slotID);
    return CKR_OK;
}

QXR CPKCSImpl::GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return _OnSession<KeyUse::Nothing>(
        hSession, [&](ISession& session) { return session.GetSessionInfo(pInfo); });
}

// The session keeps no operation state to hand out or take back.
QXR CPKCSImpl::GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _OnSession<KeyUse::Nothing>(
        hSession, [](ISession& session) { return session.GetOperationState(); });
}

QXR CPKCSImpl::SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG,
                                 CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return _OnSession<KeyUse::Nothing>(
        hSession, [](ISession& session) { return session.SetOperationState(); });
}

// A caller logs in as the user or the security officer, with a PIN length the token's
// 32-bit interface carries whole; the token's own remember-only logins never come this way.
QXR CPKCSImpl::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                     CK_ULONG ulPinLen) {
    return _OnSession(hSession, [&](ISession& session) -> QXR {
        if (userType != CKU_USER && userType != CKU_SO) return CKR_USER_TYPE_INVALID;
        if (ulPinLen > UINT32_MAX) return CKR_PIN_LEN_RANGE;
        return session.Login(userType, pPin, ulPinLen);
    });
}

QXR CPKCSImpl::Logout(CK_SESSION_HANDLE hSession) {
    return _OnSession(hSession, [](ISession& session) { return session.Logout(); });
}
