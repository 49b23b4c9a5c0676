// The objects a session makes, copies, destroys, reads and changes: session objects in its
// own list, token objects through the token's.
#include <algorithm>

#include "platform/Log.h"
#include "token/objects/ObjectQueries.h"
#include "token/session/Session.h"
#include "token/token/IToken.h"

CK_RV CSession::CreateObject(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                             CK_OBJECT_HANDLE* object) {
    if (!object) return CKR_ARGUMENTS_BAD;
    *object = 0;
    IObject* made = nullptr;
    CK_RV rv = IObject::CreateIObject(m_pIToken, attributes, count, &made);
    if (rv != CKR_OK) {
        // The factory refuses only the caller's template (a class the module does not keep,
        // NSS's trust objects say), which is no fault, or finds no memory.
        QXLOG(rv == CKR_HOST_MEMORY ? LOG_ERR : LOG_INF,
              "IObject::CreateIObject failed.rv = 0x%08x", static_cast<unsigned>(rv));
        return rv;
    }
    // Checked before anything reaches the card.
    rv = _IsMatchObjectAndSessionState(made);
    if (rv != CKR_OK) {
        QXLOG_ERR("_IsMatchObjectAndSessionState failed.rv = 0x%08x", static_cast<unsigned>(rv));
        delete made;
        return rv;
    }
    // A token object's card file and container are chosen by the token's files, whose cached
    // copies another user's writes leave behind the card: what changed elsewhere is taken in
    // first.
    if (IsTokenObject(*made)) m_pIToken->GetTokenObjectList(1);
    rv = made->Create(attributes, count, nullptr, TEMPLATE_FROM_CALLER);
    if (rv != CKR_OK) {
        QXLOG_ERR("pIObject->Create failed.rv = 0x%08x", static_cast<unsigned>(rv));
        delete made;
        return rv;
    }
    _KeepNewObject(made, object);
    return CKR_OK;
}

CK_RV CSession::CopyObject(IObject* source, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                           CK_OBJECT_HANDLE* copy) {
    if (!copy) return CKR_ARGUMENTS_BAD;
    *copy = 0;
    CK_RV rv = CheckObjectAccess(source);
    if (rv != CKR_OK) return rv;
    IObject* made = nullptr;
    rv = source->Copy(attributes, count, &made);
    if (rv != CKR_OK) return rv;
    rv = _IsMatchObjectAndSessionState(made);
    if (rv != CKR_OK) {
        delete made;
        return rv;
    }
    _KeepNewObject(made, copy);
    return CKR_OK;
}

CK_RV CSession::DestroyObject(IObject* object) {
    if (!object) return CKR_ARGUMENTS_BAD;
    QXLOG_DBG("    Enter CSession::DestroyObject");
    const auto inSession = std::find(m_sessionObjects.begin(), m_sessionObjects.end(), object);
    if (inSession != m_sessionObjects.end()) {
        const CK_RV rv = object->Destroy();
        if (rv == CKR_OK) m_sessionObjects.erase(inSession);
        QXLOG_DBG("    Exit CSession::DestroyObject.(In Session). rv = 0x%x",
                  static_cast<unsigned>(rv));
        return rv;
    }
    if (!_IsTokenObjectNow(object)) {
        QXLOG_ERR(
            "    Exit CSession::DestroyObject.(Object is not found) rv = "
            "CKR_OBJECT_HANDLE_INVALID");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv = _CheckTokenObjectDestroy(*object);
    if (rv == CKR_OK) rv = m_pIToken->DestroyTokenObject(object);
    QXLOG_DBG("    Exit CSession::DestroyObject. rv = 0x%x", static_cast<unsigned>(rv));
    return rv;
}

CK_RV CSession::GetAttributeValue(IObject* object, CK_ATTRIBUTE* attributes, CK_ULONG count) {
    const CK_RV rv = CheckObjectAccess(object);
    if (rv != CKR_OK) return rv;
    return object->GetAttributeValue(attributes, count);
}

CK_RV CSession::SetAttributeValue(IObject* object, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    CK_RV rv = CheckObjectAccess(object);
    if (rv != CKR_OK) return rv;
    // A token object is changed on the card: only from a read-write session.
    const bool inSession = std::find(m_sessionObjects.begin(), m_sessionObjects.end(), object) !=
                           m_sessionObjects.end();
    if (!inSession && !_IsReadWrite()) return CKR_SESSION_READ_ONLY;
    return object->SetAttributeValue(attributes, count);
}

void CSession::_KeepNewObject(IObject* object, CK_OBJECT_HANDLE* handle) {
    // The handle is taken first: the token may rebuild its list around the new object.
    *handle = object->GetHandle();
    if (!IsTokenObject(*object)) {
        m_sessionObjects.push_back(object);
        return;
    }
    // An object written into a card file replaces what the list showed of that file.
    std::uint16_t fileId = 0;
    if (ReadObjectFileId(*object, &fileId) && fileId != 0) m_pIToken->RemoveObjectsByFID(fileId);
    m_pIToken->AddTokenObject(object);
}
