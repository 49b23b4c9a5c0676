// Which objects a session may reach, and which new objects fit its state.
#include <algorithm>

#include "token/IToken.h"
#include "token/Session.h"
#include "token/objects/IObject.h"

// Accepts an object only if it appears in this session's own list or in the token's object list,
// compared by pointer.
CK_RV CSession::CheckObjectAccess(IObject* object) {
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    if (std::find(m_sessionObjects.begin(), m_sessionObjects.end(), object) !=
        m_sessionObjects.end())
        return CKR_OK;
    // Fetched only when the session list has no match.
    const std::list<IObject*>& tokenObjects = m_pIToken->GetTokenObjectList(0);
    if (std::find(tokenObjects.begin(), tokenObjects.end(), object) != tokenObjects.end())
        return CKR_OK;
    return CKR_OBJECT_HANDLE_INVALID;
}

// Rejects token objects in read-only sessions and private objects unless a user is logged in. Both
// flags start false, so an object that reports neither attribute passes in any state.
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
    if (isPrivate && state != CKS_RO_USER_FUNCTIONS && state != CKS_RW_USER_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}
