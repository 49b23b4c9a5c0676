// Encryption, decryption, digest, signature and verification functions, single and dual:
// each hands its call to the session, keys looked up by handle. What a decryption finds
// wrong with its input is said of the ciphertext.
#include "pkcs11/PKCSImplOnSession.h"
#include "pkcs11/StatusMap.h"

// The KeyHandle argument makes _OnSession resolve hKey to an object before the lambda runs. The
// session therefore gets an IObject*, not a raw handle, and no KeyUse is named, so _OnSession's
// default applies.
QXR CPKCSImpl::EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey) {
    return _OnSession(
        hSession,
        [&](ISession& session, IObject* key) { return session.EncryptInit(pMechanism, key); },
        KeyHandle(hKey));
}

QXR CPKCSImpl::Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    // No key goes in here. Encrypt, EncryptUpdate and EncryptFinal act on whatever operation
    // EncryptInit left in this session, and whether they come in the right order is up to the
    // session.
    return _OnSession(hSession, [&](ISession& session) {
        return session.Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    });
}

// Nothing is checked at this level: null buffers and null length pointers reach the session
// exactly as the caller gave them.
QXR CPKCSImpl::EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                             CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return session.EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

// Like the other encryption steps, EncryptFinal returns the session's status unchanged, unlike the
// decryption calls below.
QXR CPKCSImpl::EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                            CK_ULONG_PTR pulLastEncryptedPartLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return session.EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
    });
}

// The key is resolved as it is for EncryptInit, with the same default key use. The status is not
// converted here, only in the data calls that take ciphertext.
QXR CPKCSImpl::DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey) {
    return _OnSession(
        hSession,
        [&](ISession& session, IObject* key) { return session.DecryptInit(pMechanism, key); },
        KeyHandle(hKey));
}

QXR CPKCSImpl::Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                       CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return _OnSession(hSession, [&](ISession& session) {
        // The session's status is passed through ConvertEncryptedInputStatus before it leaves the
        // lambda. The same happens in DecryptUpdate, DecryptFinal, DecryptDigestUpdate and
        // DecryptVerifyUpdate, so every call that reads ciphertext reports through one mapping.
        return ConvertEncryptedInputStatus(
            session.Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
    });
}

QXR CPKCSImpl::DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                             CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                             CK_ULONG_PTR pulPartLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return ConvertEncryptedInputStatus(
            session.DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
    });
}

// DecryptFinal takes no input buffer, yet its status is converted too. A fault found only when the
// operation ends is still reported against the ciphertext.
QXR CPKCSImpl::DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                            CK_ULONG_PTR pulLastPartLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return ConvertEncryptedInputStatus(session.DecryptFinal(pLastPart, pulLastPartLen));
    });
}

QXR CPKCSImpl::DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    // Digest calls go through _OnSessionOffKey, the wrapper SeedRandom uses so that it leaves the
    // key alone. These calls take no key handle.
    return _OnSessionOffKey(hSession,
                            [&](ISession& session) { return session.DigestInit(pMechanism); });
}

QXR CPKCSImpl::Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return _OnSessionOffKey(hSession, [&](ISession& session) {
        return session.Digest(pData, ulDataLen, pDigest, pulDigestLen);
    });
}

QXR CPKCSImpl::DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return _OnSessionOffKey(
        hSession, [&](ISession& session) { return session.DigestUpdate(pPart, ulPartLen); });
}

QXR CPKCSImpl::DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    // DigestKey is the one digest call that uses _OnSession. It needs hKey resolved to an object,
    // and none of the _OnSessionOffKey calls here pass a handle.
    return _OnSession(
        hSession, [&](ISession& session, IObject* key) { return session.DigestKey(key); },
        KeyHandle(hKey));
}

QXR CPKCSImpl::DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                           CK_ULONG_PTR pulDigestLen) {
    return _OnSessionOffKey(
        hSession, [&](ISession& session) { return session.DigestFinal(pDigest, pulDigestLen); });
}

QXR CPKCSImpl::SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
    // SignInit, SignRecoverInit, VerifyInit and VerifyRecoverInit pass KeyUse::Nothing explicitly.
    // EncryptInit, DecryptInit and DigestKey take _OnSession's default instead.
    return _OnSession<KeyUse::Nothing>(
        hSession,
        [&](ISession& session, IObject* key) { return session.SignInit(pMechanism, key); },
        KeyHandle(hKey));
}

QXR CPKCSImpl::Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    // The data phase uses plain _OnSession, not SignInit's KeyUse::Nothing form, so the init and
    // its data steps go through different wrapper settings.
    return _OnSession(hSession, [&](ISession& session) {
        return session.Sign(pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

QXR CPKCSImpl::SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    // SignUpdate has no output buffer, so parts only accumulate in the session until SignFinal.
    return _OnSession(hSession,
                      [&](ISession& session) { return session.SignUpdate(pPart, ulPartLen); });
}

QXR CPKCSImpl::SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                         CK_ULONG_PTR pulSignatureLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return session.SignFinal(pSignature, pulSignatureLen);
    });
}

QXR CPKCSImpl::SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
    return _OnSession<KeyUse::Nothing>(
        hSession,
        [&](ISession& session, IObject* key) { return session.SignRecoverInit(pMechanism, key); },
        KeyHandle(hKey));
}

QXR CPKCSImpl::SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return session.SignRecover(pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

QXR CPKCSImpl::VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey) {
    return _OnSession<KeyUse::Nothing>(
        hSession,
        [&](ISession& session, IObject* key) { return session.VerifyInit(pMechanism, key); },
        KeyHandle(hKey));
}

QXR CPKCSImpl::Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // The signature is passed in with its length by value. Nothing is written back, and the
    // outcome is carried by the returned status alone.
    return _OnSession(hSession, [&](ISession& session) {
        return session.Verify(pData, ulDataLen, pSignature, ulSignatureLen);
    });
}

QXR CPKCSImpl::VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return _OnSession(hSession,
                      [&](ISession& session) { return session.VerifyUpdate(pPart, ulPartLen); });
}

QXR CPKCSImpl::VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                           CK_ULONG ulSignatureLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return session.VerifyFinal(pSignature, ulSignatureLen);
    });
}

QXR CPKCSImpl::VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
    return _OnSession<KeyUse::Nothing>(
        hSession,
        [&](ISession& session, IObject* key) { return session.VerifyRecoverInit(pMechanism, key); },
        KeyHandle(hKey));
}

QXR CPKCSImpl::VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return _OnSession(hSession, [&](ISession& session) {
        // The buffers swap roles here: the signature is the input, and recovered data is written
        // out through a length pointer, as Decrypt writes plaintext.
        return session.VerifyRecover(pSignature, ulSignatureLen, pData, pulDataLen);
    });
}

QXR CPKCSImpl::DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                   CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                   CK_ULONG_PTR pulEncryptedPartLen) {
    // Although it digests, DigestEncryptUpdate uses _OnSession, not the _OnSessionOffKey form of
    // DigestUpdate. Its input is plaintext, so its status is not converted.
    return _OnSession(hSession, [&](ISession& session) {
        return session.DigestEncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

QXR CPKCSImpl::DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                   CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                   CK_ULONG_PTR pulPartLen) {
    return _OnSession(hSession, [&](ISession& session) {
        // The status is converted because this call takes ciphertext. Whether a dual update
        // converts follows its input, not the second operation it feeds.
        return ConvertEncryptedInputStatus(
            session.DecryptDigestUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
    });
}

QXR CPKCSImpl::SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    // SignEncryptUpdate takes plaintext in, so the session's status passes through as is.
    return _OnSession(hSession, [&](ISession& session) {
        return session.SignEncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

QXR CPKCSImpl::DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                   CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                   CK_ULONG_PTR pulPartLen) {
    return _OnSession(hSession, [&](ISession& session) {
        return ConvertEncryptedInputStatus(
            session.DecryptVerifyUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
    });
}
