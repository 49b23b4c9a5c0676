// The session's digest, sign, verify, encrypt and decrypt operations are built with their
// own work. Until then every one answers that it is not supported.
#include "token/Session.h"

// Every operation here returns CKR_FUNCTION_NOT_SUPPORTED without reading any argument, so a null
// mechanism or object gets the same status.
CK_RV CSession::EncryptInit(const CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// The length pointer is not written, so the size query with a null output buffer gets no required
// length.
CK_RV CSession::Encrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::EncryptUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// No operation is ever active, yet Final returns this status rather than an
// operation-not-initialized code.
CK_RV CSession::EncryptFinal(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Init starts nothing, so a later Decrypt answers the same way.
CK_RV CSession::DecryptInit(const CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::Decrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::DecryptUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::DecryptFinal(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// These dual-function updates produce no output and leave the output length as the caller set it.
CK_RV CSession::DigestEncryptUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::DecryptDigestUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::SignEncryptUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::DecryptVerifyUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// No mechanism is kept, so Digest, DigestUpdate, DigestKey and DigestFinal behave alike in any
// order.
CK_RV CSession::DigestInit(const CK_MECHANISM*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::Digest(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::DigestUpdate(const CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::DigestKey(IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::DigestFinal(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Nothing is signed, and any output buffer and length stay unchanged.
CK_RV CSession::SignInit(const CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::Sign(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::SignUpdate(const CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::SignFinal(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::SignRecoverInit(const CK_MECHANISM*, IObject*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::SignRecover(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::VerifyInit(const CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// The status is neither CKR_OK nor CKR_SIGNATURE_INVALID, so it says nothing about whether the
// signature matches.
CK_RV CSession::Verify(const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::VerifyUpdate(const CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::VerifyFinal(const CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::VerifyRecoverInit(const CK_MECHANISM*, IObject*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// No data is recovered, and the output length is not written.
CK_RV CSession::VerifyRecover(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
