// Which objects a session may reach, which new objects fit its state, and which token
// objects it may destroy.
#include <algorithm>

#include "token/objects/ObjectQueries.h"
#include "token/session/Session.h"
#include "token/token/IToken.h"

CK_RV CSession::CheckObjectAccess(IObject* object) {
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    const bool inSession = std::find(m_sessionObjects.begin(), m_sessionObjects.end(), object) !=
                           m_sessionObjects.end();
    if (!inSession && !_IsTokenObjectNow(object)) return CKR_OBJECT_HANDLE_INVALID;
    // Handles are easily guessed: a private object answers only a user's session.
    if (IsPrivateObject(*object) && !_IsUserSession()) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_RV CSession::_IsMatchObjectAndSessionState(IObject* object) {
    CK_BBOOL isToken = CK_FALSE;
    CK_BBOOL isPrivate = CK_FALSE;
    CK_ATTRIBUTE flags[] = {{CKA_TOKEN, &isToken, sizeof(isToken)},
                            {CKA_PRIVATE, &isPrivate, sizeof(isPrivate)}};
    // An attribute the object lacks reads as false.
    object->GetAttributeValue(flags, 2);
    const CK_STATE state = m_sessionInfo.state;
    if (isToken && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS))
        return CKR_SESSION_READ_ONLY;
    if (isPrivate && !_IsUserSession()) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_RV CSession::_CheckTokenObjectDestroy(const IObject& object) const {
    const CK_STATE state = m_sessionInfo.state;
    if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS)
        return CKR_SESSION_READ_ONLY;
    // Destroying a CONTAINER object deletes the container with its private keys.
    if ((IsPrivateObject(object) || IsContainerObject(object)) && state != CKS_RW_USER_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

// Another process may have removed the object's card file or put another object into it
// since this process listed it: its changes are taken in first.
bool CSession::_IsTokenObjectNow(IObject* object) {
    const CK_OBJECT_HANDLE handle = object->GetHandle();
    std::list<IObject*>& tokenObjects = m_pIToken->GetTokenObjectList(1);
    return FindListedObject(tokenObjects, object, handle) != tokenObjects.end();
}

bool CSession::_IsOperationKeyNow(const OperationKeyObject& key) {
    const auto isKey = [&key](const IObject* object) {
        return object == key.pObject && object->GetHandle() == key.handle;
    };
    if (std::any_of(m_sessionObjects.begin(), m_sessionObjects.end(), isKey)) return true;
    const std::list<IObject*>& tokenObjects = m_pIToken->GetTokenObjectList(1);
    return std::any_of(tokenObjects.begin(), tokenObjects.end(), isKey);
}

CK_RV CSession::_CheckOperationKey(SessionOperationContext& context) {
    if (!context.bActive || _IsOperationKeyNow(context.keyObject)) return CKR_OK;
    return _EndOperation(context, CKR_KEY_HANDLE_INVALID);
}

CK_RV CSession::_CheckOperationKey(SessionCipherContext& context) {
    if (!context.bActive || _IsOperationKeyNow(context.keyObject)) return CKR_OK;
    return _EndCipher(context, CKR_KEY_HANDLE_INVALID);
}

bool CSession::_IsUserSession() const {
    return m_sessionInfo.state == CKS_RO_USER_FUNCTIONS ||
           m_sessionInfo.state == CKS_RW_USER_FUNCTIONS;
}
