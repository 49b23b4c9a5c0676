// Key generation, wrapping and derivation, random numbers and the parallel-function
// queries. Not carried out yet: an initialised library answers CKR_FUNCTION_NOT_SUPPORTED.
#include "pkcs11/PKCSImpl.h"

QXR CPKCSImpl::GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                           CK_OBJECT_HANDLE_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                               CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR,
                               CK_OBJECT_HANDLE_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                       CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                         CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                         CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return _NotSupported(); }

// Checks no initialisation of its own: its session lookup refuses the call when nothing
// was opened.
QXR CPKCSImpl::GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    ISession* session = nullptr;
    QXR status = GetSession(hSession, &session);
    return status != QXR_OK ? status : CKR_FUNCTION_NOT_SUPPORTED;
}

QXR CPKCSImpl::GetFunctionStatus(CK_SESSION_HANDLE) { return _NotSupported(); }

QXR CPKCSImpl::CancelFunction(CK_SESSION_HANDLE) { return _NotSupported(); }
