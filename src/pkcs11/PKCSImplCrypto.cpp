// Encryption, decryption, digest, signature and verification functions, single and dual.
// Not carried out yet: an initialised library answers CKR_FUNCTION_NOT_SUPPORTED.
#include "pkcs11/PKCSImpl.h"

QXR CPKCSImpl::EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return _NotSupported();
}

QXR CPKCSImpl::Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return _NotSupported();
}

QXR CPKCSImpl::Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return _NotSupported(); }

QXR CPKCSImpl::Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return _NotSupported(); }

QXR CPKCSImpl::DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return _NotSupported(); }

QXR CPKCSImpl::DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return _NotSupported(); }

QXR CPKCSImpl::SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return _NotSupported();
}

QXR CPKCSImpl::Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return _NotSupported(); }

QXR CPKCSImpl::SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return _NotSupported(); }

QXR CPKCSImpl::SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return _NotSupported();
}

QXR CPKCSImpl::SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return _NotSupported();
}

QXR CPKCSImpl::Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
    return _NotSupported();
}

QXR CPKCSImpl::VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return _NotSupported(); }

QXR CPKCSImpl::VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return _NotSupported(); }

QXR CPKCSImpl::VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return _NotSupported();
}

QXR CPKCSImpl::VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                   CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                   CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                 CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                   CK_ULONG_PTR) {
    return _NotSupported();
}
