// The encryption, decryption and digest exports.
#include "pkcs11/PKCSCall.h"

// Every export here has one shape: CallLibrary gets an empty first argument, an entry logger at
// LOG_DBG, the call into CPKCSImpl, and an exit logger handed a level and a status; each lambda
// captures the export's parameters by reference.
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
    return CallLibrary(
        {},
        [&] {
            // Of the init exports here, only this one logs the mechanism on entry; C_DecryptInit
            // and C_DigestInit log just the session.
            PKCS_LOG(LOG_DBG,
                     "Enter C_EncryptInit  hSession:0x%08x, pMechanism->mechanism:0x%08x, "
                     "hKey:0x%08x ",
                     LogValue(hSession), LogMechanism(pMechanism), LogValue(hKey));
        },
        [&](CPKCSImpl& impl) { return impl.EncryptInit(hSession, pMechanism, hKey); },
        [&](int level, std::uint32_t usrv) {
            // The exit level comes from CallLibrary, not from this export.
            PKCS_LOG(level, "Exit C_EncryptInit(usrv=0x%08x)", usrv);
        });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return CallLibrary(
        {},
        [&] {
            // Only the session and the input length are logged; the data itself is not handed to
            // the log.
            PKCS_LOG(LOG_DBG, "Enter C_Encrypt hSession:0x%08x,  ulDataLen:0x%08x",
                     LogValue(hSession), LogValue(ulDataLen));
        },
        [&](CPKCSImpl& impl) {
            // This wrapper checks none of the pointers; pData, pEncryptedData and
            // pulEncryptedDataLen go to CPKCSImpl unchanged.
            return impl.Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
        },
        [&](int level, std::uint32_t usrv) {
            // LogOut is given the length pointer for the field labelled *pulEncryptedDataLen; in
            // PKCS#11 that length works both ways, as the buffer size passed in and the output
            // length passed back.
            PKCS_LOG(level, "Exit C_Encrypt(usrv=0x%08x) *pulEncryptedDataLen:0x%08x", usrv,
                     LogOut(pulEncryptedDataLen));
        });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return CallLibrary(
        {},
        [&] {
            // The part length is logged on each update, so a multi-part run can be followed piece
            // by piece.
            PKCS_LOG(LOG_DBG, "Enter C_EncryptUpdate  hSession:0x%08x, ulPartLen:0x%08x",
                     LogValue(hSession), LogValue(ulPartLen));
        },
        [&](CPKCSImpl& impl) {
            return impl.EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart,
                                      pulEncryptedPartLen);
        },
        [&](int level, std::uint32_t usrv) {
            // Unlike C_Encrypt, the exit log here reports only the status and not
            // *pulEncryptedPartLen.
            PKCS_LOG(level, "Exit C_EncryptUpdate(usrv=0x%08x)", usrv);
        });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
    // The final step takes no input, so the entry log has only the session, and the last part's
    // length appears at exit.
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_EncryptFinal  hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) {
            return impl.EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_EncryptFinal(usrv=0x%08x) *pulLastEncryptedPartLen:0x%08x",
                     usrv, LogOut(pulLastEncryptedPartLen));
        });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_DecryptInit hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.DecryptInit(hSession, pMechanism, hKey); },
        [&](int level, std::uint32_t usrv) {
            // Here the key handle is logged at exit rather than on entry, and the mechanism is not
            // logged at all.
            PKCS_LOG(level, "Exit C_DecryptInit(usrv=0x%08x)  hKey:0x%08x", usrv, LogValue(hKey));
        });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    // Neither the ciphertext nor its length is logged on entry, unlike C_Encrypt, which logs
    // ulDataLen.
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_Decrypt hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) {
            return impl.Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
        },
        [&](int level, std::uint32_t usrv) {
            // *pulDataLen follows the same two-way length rule as in C_Encrypt.
            PKCS_LOG(level, "Exit C_Decrypt(usrv=0x%08x) *pulDataLen:0x%08x ", usrv,
                     LogOut(pulDataLen));
        });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return CallLibrary(
        {},
        [&] { PKCS_LOG(LOG_DBG, "Enter C_DecryptUpdate  hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) {
            // ulEncryptedPartLen goes to CPKCSImpl but is not logged; only pulPartLen shows, at
            // exit.
            return impl.DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                      pulPartLen);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_DecryptUpdate(usrv=0x%08x) *pulPartLen:0x%08x", usrv,
                     LogOut(pulPartLen));
        });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen) {
    // Ends a multi-part decryption that C_DecryptInit began and C_DecryptUpdate fed on the same
    // session.
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_DecryptFinal  hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.DecryptFinal(hSession, pLastPart, pulLastPartLen); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_DecryptFinal(usrv=0x%08x) pulLastPartLen:0x%08x", usrv,
                     LogOut(pulLastPartLen));
        });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    // A digest uses no key, so the init takes only the session and the mechanism.
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_DigestInit hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.DigestInit(hSession, pMechanism); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_DigestInit(usrv=0x%08x)", usrv);
        });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return CallLibrary(
        {},
        [&] {
            // A single-part digest: ulDataLen is logged, the data is not.
            PKCS_LOG(LOG_DBG, "Enter C_Digest  hSession:0x%08x, ulDataLen:0x%08x",
                     LogValue(hSession), LogValue(ulDataLen));
        },
        [&](CPKCSImpl& impl) {
            // pDigest and pulDigestLen follow the PKCS#11 two-way length rule seen in C_Encrypt.
            return impl.Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_Digest(usrv=0x%08x) *pulDigestLen:0x%08x", usrv,
                     LogOut(pulDigestLen));
        });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG, "Enter C_DigestUpdate  hSession:0x%08x, ulPartLen:0x%08x",
                     LogValue(hSession), LogValue(ulPartLen));
        },
        [&](CPKCSImpl& impl) { return impl.DigestUpdate(hSession, pPart, ulPartLen); },
        [&](int level, std::uint32_t usrv) {
            // DigestUpdate produces no output, so its exit log carries the status alone.
            PKCS_LOG(level, "Exit C_DigestUpdate(usrv:0x%08x)", usrv);
        });
}

// Per PKCS#11 this feeds the value of the key object hKey into the running digest; here the key
// appears only as its handle.
CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG, "Enter C_DigestKey hSession:0x%08x,  hKey:0x%08x", LogValue(hSession),
                     LogValue(hKey));
        },
        [&](CPKCSImpl& impl) { return impl.DigestKey(hSession, hKey); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_DigestKey(usrv=0x%08x)", usrv);
        });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return CallLibrary(
        {},
        [&] {
            // On entry the two pointers themselves go to LogValue, rather than the length through
            // LogOut.
            PKCS_LOG(LOG_DBG,
                     "Enter C_DigestFinal  hSession:0x%08x,  pDigest:0x%08x, pulDigestLen:0x%08x",
                     LogValue(hSession), LogValue(pDigest), LogValue(pulDigestLen));
        },
        [&](CPKCSImpl& impl) { return impl.DigestFinal(hSession, pDigest, pulDigestLen); },
        [&](int level, std::uint32_t usrv) {
            // On exit the length goes through LogOut, as in the other exports.
            PKCS_LOG(level, "Exit C_DigestFinal(usrv=0x%08x)  *pulDigestLen:0x%08x", usrv,
                     LogOut(pulDigestLen));
        });
}
