// Object functions: creating, copying and destroying objects, their size and attributes,
// and the object search.
#include <cstdint>

#include "pkcs11/InputTemplate.h"
#include "pkcs11/PKCSImplOnSession.h"

namespace {

constexpr std::uint32_t kRemoveSessionObject = 1;

}  // namespace

QXR CPKCSImpl::CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    return _OnSession(hSession, [&](ISession& session) -> QXR {
        // The count is checked before the pointer, so a null template with count 0 gives
        // CKR_TEMPLATE_INCOMPLETE, not CKR_ARGUMENTS_BAD.
        if (ulCount == 0) return CKR_TEMPLATE_INCOMPLETE;
        if (!pTemplate) return CKR_ARGUMENTS_BAD;
        if (!phObject) return CKR_ARGUMENTS_BAD;
        const CK_RV rv = CheckInputTemplate(pTemplate, ulCount);
        if (rv != CKR_OK) return rv;
        return session.CreateObject(pTemplate, ulCount, phObject);
    });
}

// The source handle is checked before the output and the template. An empty template
// makes a plain copy.
QXR CPKCSImpl::CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                          CK_OBJECT_HANDLE_PTR phNewObject) {
    // hObject is passed as a plain handle, not wrapped in KeyHandle as key arguments are, with the
    // default key use.
    return _OnSession(
        hSession,
        [&](ISession& session, IObject* object) -> QXR {
            if (!phNewObject) return CKR_ARGUMENTS_BAD;
            const CK_RV rv = CheckInputTemplate(pTemplate, ulCount);
            if (rv != CKR_OK) return rv;
            return session.CopyObject(object, pTemplate, ulCount, phNewObject);
        },
        hObject);
}

// A handle the token manager does not know may still name one of the session's own objects.
QXR CPKCSImpl::DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return _OnSession(hSession, [&](ISession& session) -> QXR {
        IObject* object = nullptr;
        // An object the token manager resolves is destroyed by the session. Any other handle is
        // tried as one of the session's own objects.
        if (GetObject(hObject, &object) == QXR_OK) return session.DestroyObject(object);
        // The session's handles are 32 bits wide, as the token manager's are.
        if (hObject > UINT32_MAX) return CKR_OBJECT_HANDLE_INVALID;
        // Without the width check, 0x100000001 would narrow to 1 and reach session object 1. The
        // session's status from this lookup, made with kRemoveSessionObject, is the call's result.
        return session.FindSessionObject(static_cast<std::uint32_t>(hObject), kRemoveSessionObject);
    });
}

// The object writes the size without looking at the pointer.
QXR CPKCSImpl::GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                             CK_ULONG_PTR pulSize) {
    return _OnSession<KeyUse::Nothing>(
        hSession,
        [&](ISession&, IObject* object) -> QXR {
            if (!pulSize) return CKR_ARGUMENTS_BAD;
            return object->GetObjectSize(pulSize);
        },
        hObject);
}

QXR CPKCSImpl::GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    // Reading attributes, like the object size and the search calls, uses KeyUse::Nothing.
    return _OnSession<KeyUse::Nothing>(
        hSession,
        [&](ISession& session, IObject* object) -> QXR {
            // A null template is accepted only with count 0, which reaches the session as an empty
            // request.
            if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
            return session.GetAttributeValue(object, pTemplate, ulCount);
        },
        hObject);
}

QXR CPKCSImpl::SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return _OnSession(
        hSession,
        [&](ISession& session, IObject* object) -> QXR {
            // Unlike GetAttributeValue, this call runs CheckInputTemplate and takes _OnSession's
            // default key use.
            const CK_RV rv = CheckInputTemplate(pTemplate, ulCount);
            if (rv != CKR_OK) return rv;
            return session.SetAttributeValue(object, pTemplate, ulCount);
        },
        hObject);
}

QXR CPKCSImpl::FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount) {
    return _OnSession<KeyUse::Nothing>(hSession, [&](ISession& session) -> QXR {
        // The template is checked only here. FindObjects and FindObjectsFinal then act on the
        // search this call sets up in the session.
        const CK_RV rv = CheckInputTemplate(pTemplate, ulCount);
        if (rv != CKR_OK) return rv;
        return session.FindObjectsInit(pTemplate, ulCount);
    });
}

QXR CPKCSImpl::FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                           CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return _OnSession<KeyUse::Nothing>(hSession, [&](ISession& session) {
        // The output array and count pointer are passed on unchecked.
        return session.FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
    });
}

QXR CPKCSImpl::FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return _OnSession<KeyUse::Nothing>(
        hSession, [](ISession& session) { return session.FindObjectsFinal(); });
}
