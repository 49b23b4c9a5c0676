// Token functions: the token information, initialising the token and setting PINs.
#include <algorithm>

#include "pkcs11/PKCSImplOnSession.h"
#include "pkcs11/PKCSLog.h"
#include "token/objects/WholeText.h"
#include "token/token/IToken.h"

namespace {

// A length no PIN has stays one when the token takes lengths of 32 bits.
std::uint32_t PINLength(CK_ULONG length) {
    return static_cast<std::uint32_t>(std::min<CK_ULONG>(length, UINT32_MAX));
}

}  // namespace

// Token failures come back as CKR_DEVICE_ERROR; the token's status goes only to the log. A
// token the call finds stale (its application gone from the key) gives way to a fresh one,
// asked once more.
QXR CPKCSImpl::GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    if (!_IsSlotID(slotID)) return CKR_SLOT_ID_INVALID;

    CK_TOKEN_INFO info{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        IToken* token = nullptr;
        status = _GetPresentToken(slotID, &token);
        if (status == CKR_DEVICE_REMOVED)
            PKCSIMPL_LOG(LOG_ERR, "GetToken failed. return CKR_DEVICE_REMOVED");
        if (status != QXR_OK) return status;
        status = token->GetTokenInfo(&info);
        const bool turnedStale = status != QXR_OK && token->IsRemoved();
        m_pTokenMgr->ReleaseToken(token);
        if (!turnedStale) break;
    }
    if (status == QXR_KEY_KEPT) return status;
    if (status != QXR_OK) {
        PKCSIMPL_LOG(LOG_ERR, "GetTokenInfo failed. dwRt = 0x%08x", status);
        return CKR_DEVICE_ERROR;
    }
    *pInfo = info;
    return CKR_OK;
}

// The token erases its application, so once it has taken the SO PIN this process's
// sessions of the slot are closed, their kept token references given back, and the token
// closes those that other parts of the process opened. An initialisation refused before
// that (a PIN of a wrong length, a wrong SO PIN) leaves every session open. The objects are
// dropped only when the application was made anew.
QXR CPKCSImpl::InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                         CK_UTF8CHAR_PTR pLabel) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!_IsSlotID(slotID)) return CKR_SLOT_ID_INVALID;
    if (!pLabel || !pPin || ulPinLen == 0) return CKR_ARGUMENTS_BAD;
    // The label fills the 32 bytes of CK_TOKEN_INFO's field: a zero byte may end its text,
    // but not cut it short.
    if (!IsWholeText(reinterpret_cast<const char*>(pLabel), sizeof(CK_TOKEN_INFO::label)))
        return CKR_ARGUMENTS_BAD;

    IToken* token = nullptr;
    status = _GetPresentToken(slotID, &token);
    if (status != QXR_OK) return status;
    std::uint8_t hasSessions = 0;
    status = token->HasOpenSessions(&hasSessions);
    if (status == QXR_OK) {
        status = token->InitToken(reinterpret_cast<const char*>(pPin), PINLength(ulPinLen),
                                  reinterpret_cast<const char*>(pLabel), [&] {
                                      _CloseListedSessions(slotID);
                                      if (hasSessions) token->CloseAllSessions();
                                  });
        if (status == QXR_OK) token->ClearTokenObjects();
    }
    m_pTokenMgr->ReleaseToken(token);
    return status;
}

QXR CPKCSImpl::InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return _OnSession(hSession, [&](ISession& session) { return session.InitPIN(pPin, ulPinLen); });
}

QXR CPKCSImpl::SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return session.SetPIN(pOldPin, ulOldLen, pNewPin, ulNewLen);
    });
}
