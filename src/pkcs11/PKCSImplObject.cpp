// Object functions. Not carried out yet: an initialised library answers
// CKR_FUNCTION_NOT_SUPPORTED.
#include "pkcs11/PKCSImpl.h"

QXR CPKCSImpl::CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                          CK_OBJECT_HANDLE_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return _NotSupported(); }

QXR CPKCSImpl::GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return _NotSupported();
}

QXR CPKCSImpl::SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return _NotSupported();
}

QXR CPKCSImpl::FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return _NotSupported();
}

QXR CPKCSImpl::FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::FindObjectsFinal(CK_SESSION_HANDLE) { return _NotSupported(); }
