// The signature, verification and dual-function exports.
#include "pkcs11/PKCSCall.h"

// The sign exports follow a session sequence: SignInit, then either one C_Sign or any number of
// C_SignUpdate calls closed by C_SignFinal. These wrappers forward each step and hold no state
// between them.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CallLibrary(
        {},
        [&] {
            // The mechanism is not logged here, unlike SignRecoverInit and VerifyInit, which pass
            // it through LogMechanism.
            PKCS_LOG(LOG_DBG, "Enter C_SignInit hSession:0x%08x, hKey:0x%08x", LogValue(hSession),
                     LogValue(hKey));
        },
        [&](CPKCSImpl& impl) { return impl.SignInit(hSession, pMechanism, hKey); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_SignInit(usrv=0x%08x)", usrv);
        });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return CallLibrary(
        {},
        [&] {
            // pulSignatureLen is logged twice on entry: as its address, and through LogOutCount as
            // the decimal count it holds. This makes the caller's buffer size going in visible.
            // Under PKCS#11, a null pSignature in the trace marks a length query.
            PKCS_LOG(LOG_DBG,
                     "Enter C_Sign  hSession:0x%08x,  ulDataLen:0x%08x , pSignature:0x%08x, "
                     "pulSignatureLen:0x%08x(%d)",
                     LogValue(hSession), LogValue(ulDataLen), LogValue(pSignature),
                     LogValue(pulSignatureLen), LogOutCount(pulSignatureLen));
        },
        [&](CPKCSImpl& impl) {
            return impl.Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
        },
        [&](int level, std::uint32_t usrv) {
            // The same LogOutCount reading after the call shows the length Sign wrote back, so
            // entry and exit together show capacity against actual size.
            PKCS_LOG(level, "Exit C_Sign(usrv=0x%08x)  hSession:0x%08x, *pulSignatureLen:%d", usrv,
                     LogValue(hSession), LogOutCount(pulSignatureLen));
        });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return CallLibrary(
        {},
        [&] {
            // Part bytes are never logged, only the session and the part length.
            PKCS_LOG(LOG_DBG, "Enter C_SignUpdate  hSession:0x%08x,  ulPartLen:0x%08x",
                     LogValue(hSession), LogValue(ulPartLen));
        },
        [&](CPKCSImpl& impl) { return impl.SignUpdate(hSession, pPart, ulPartLen); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_SignUpdate(usrv=0x%08x) ", usrv);
        });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
    return CallLibrary(
        {},
        [&] {
            // SignFinal logs the length pointer, its address and its count, mirroring C_Sign,
            // since it also returns a signature into a caller buffer.
            PKCS_LOG(LOG_DBG,
                     "Enter C_SignFinal  hSession:0x%08x,  pSignature:0x%08x, "
                     "pulSignatureLen:0x%08x(%d)",
                     LogValue(hSession), LogValue(pSignature), LogValue(pulSignatureLen),
                     LogOutCount(pulSignatureLen));
        },
        [&](CPKCSImpl& impl) { return impl.SignFinal(hSession, pSignature, pulSignatureLen); },
        [&](int level, std::uint32_t usrv) {
            // At exit the length is printed both in hex through LogOut and in decimal through
            // LogOutCount; a length of 256 shows as 0x00000100(256).
            PKCS_LOG(level, "Exit C_SignFinal(usrv=0x%08x) *pulSignatureLen:0x%08x(%d)", usrv,
                     LogOut(pulSignatureLen), LogOutCount(pulSignatureLen));
        });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG,
                     "Enter C_SignRecoverInit hSession:0x%08x, pMechanism.mechanism:0x%08x, "
                     "hKey:0x%08x",
                     LogValue(hSession), LogMechanism(pMechanism), LogValue(hKey));
        },
        [&](CPKCSImpl& impl) { return impl.SignRecoverInit(hSession, pMechanism, hKey); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_SignRecoverInit(usrv=0x%08x) ", usrv);
        });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return CallLibrary(
        {},
        [&] {
            // Recover signing takes data in and writes a signature out, but only hSession and
            // ulDataLen are logged on entry.
            PKCS_LOG(LOG_DBG, "Enter C_SignRecover  hSession:0x%08x,  ulDataLen:0x%08x",
                     LogValue(hSession), LogValue(ulDataLen));
        },
        [&](CPKCSImpl& impl) {
            return impl.SignRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
        },
        [&](int level, std::uint32_t usrv) {
            // The recovered-sign length is read back at exit in hex only.
            PKCS_LOG(level, "Exit C_SignRecover(usrv=0x%08x) *pulSignatureLen:0x%08x", usrv,
                     LogOut(pulSignatureLen));
        });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CallLibrary(
        {},
        [&] {
            // VerifyInit logs the mechanism through LogMechanism, the same way SignRecoverInit
            // does.
            PKCS_LOG(LOG_DBG,
                     "Enter C_VerifyInit hSession:0x%08x, pMechanism.mechanism:0x%08x, hKey:0x%08x",
                     LogValue(hSession), LogMechanism(pMechanism), LogValue(hKey));
        },
        [&](CPKCSImpl& impl) { return impl.VerifyInit(hSession, pMechanism, hKey); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_VerifyInit(usrv=0x%08x)", usrv);
        });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG,
                     "Enter C_Verify  hSession:0x%08x,  pData:Null, ulDataLen:0x%08x , "
                     "pSignature:0x%08x, ulSignatureLen:0x%08x",
                     LogValue(hSession), LogValue(ulDataLen), LogValue(pSignature),
                     LogValue(ulSignatureLen));
        },
        [&](CPKCSImpl& impl) {
            // Verify receives the data and the signature with their lengths in one call. With no
            // output pointer, the result value alone carries the verification outcome.
            return impl.Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
        },
        [&](int level, std::uint32_t usrv) {
            // Only the result and the session are logged at exit, as Verify has no output to read
            // back.
            PKCS_LOG(level, "Exit C_Verify(usrv=0x%08x) hSession:0x%08x, ", usrv,
                     LogValue(hSession));
        });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return CallLibrary(
        {},
        [&] {
            // VerifyUpdate logs the part's address and length but never its bytes. Parts follow a
            // VerifyInit on the same session and end in VerifyFinal.
            PKCS_LOG(LOG_DBG,
                     "Enter C_VerifyUpdate  hSession:0x%08x, pPart:0x%08x, ulPartLen:0x%08x",
                     LogValue(hSession), LogValue(pPart), LogValue(ulPartLen));
        },
        [&](CPKCSImpl& impl) { return impl.VerifyUpdate(hSession, pPart, ulPartLen); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_VerifyUpdate(0x%08x) ", usrv);
        });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return CallLibrary(
        {},
        [&] {
            // The entry log names only the signature pointer and its length; hSession is forwarded
            // to VerifyFinal unchanged.
            PKCS_LOG(LOG_DBG, "Enter C_VerifyFinal pSignature:0x%08x, ulSignatureLen:0x%08x",
                     LogValue(pSignature), LogValue(ulSignatureLen));
        },
        [&](CPKCSImpl& impl) { return impl.VerifyFinal(hSession, pSignature, ulSignatureLen); },
        [&](int level, std::uint32_t usrv) {
            // As with Verify, the outcome is carried only in the result value.
            PKCS_LOG(level, "Exit C_VerifyFinal(usrv=0x%08x)", usrv);
        });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey) {
    return CallLibrary(
        {},
        [&] {
            // VerifyRecoverInit logs the key handle but not the mechanism.
            PKCS_LOG(LOG_DBG, "Enter C_VerifyRecoverInit hSession:0x%08x, hKey:0x%08x",
                     LogValue(hSession), LogValue(hKey));
        },
        [&](CPKCSImpl& impl) { return impl.VerifyRecoverInit(hSession, pMechanism, hKey); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_VerifyRecoverInit(usrv=0x%08x) ", usrv);
        });
}

// VerifyRecover reverses SignRecover: the signature goes in and recovered data comes out through
// pData and pulDataLen.
CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG,
                     "Enter C_VerifyRecover  hSession:0x%08x, pSignature:0x%08x, "
                     "ulSignatureLen:0x%08x",
                     LogValue(hSession), LogValue(pSignature), LogValue(ulSignatureLen));
        },
        [&](CPKCSImpl& impl) {
            return impl.VerifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen);
        },
        [&](int level, std::uint32_t usrv) {
            // The recovered data length is read at exit through LogOut; pData itself is not
            // logged.
            PKCS_LOG(level, "Exit C_VerifyRecover(usrv=0x%08x) *pulDataLen:0x%08x", usrv,
                     LogOut(pulDataLen));
        });
}

// Each of the four dual-function exports processes one part in two ways in a single call. Each
// returns the other form through a caller buffer and its length pointer.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(
                LOG_DBG,
                "Enter C_DigestEncryptUpdate  hSession:0x%08x,  pPart:0x%08x, ulPartLen:0x%08x",
                LogValue(hSession), LogValue(pPart), LogValue(ulPartLen));
        },
        [&](CPKCSImpl& impl) {
            return impl.DigestEncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart,
                                            pulEncryptedPartLen);
        },
        [&](int level, std::uint32_t usrv) {
            // Only the output length is read back; the encrypted bytes are not logged.
            PKCS_LOG(level, "Exit C_DigestEncryptUpdate(usrv=0x%08x)  *pulEncryptedPartLen:0x%08x",
                     usrv, LogOut(pulEncryptedPartLen));
        });
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen) {
    return CallLibrary(
        {},
        [&] {
            // The encrypted input is logged by address and length, never by content.
            PKCS_LOG(LOG_DBG,
                     "Enter C_DecryptDigestUpdate  hSession:0x%08x,  pEncryptedPart:0x%08x, "
                     "ulEncryptedPartLen:0x%08x",
                     LogValue(hSession), LogValue(pEncryptedPart), LogValue(ulEncryptedPartLen));
        },
        [&](CPKCSImpl& impl) {
            return impl.DecryptDigestUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                            pulPartLen);
        },
        [&](int level, std::uint32_t usrv) {
            // pulPartLen at exit holds the decrypted part's length as written by
            // DecryptDigestUpdate.
            PKCS_LOG(level, "Exit C_DecryptDigestUpdate(usrv=0x%08x) *pulPartLen:0x%08x ", usrv,
                     LogOut(pulPartLen));
        });
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return CallLibrary(
        {},
        [&] {
            // SignEncryptUpdate has the same argument shape as DigestEncryptUpdate and is logged
            // the same way.
            PKCS_LOG(LOG_DBG,
                     "Enter C_SignEncryptUpdate  hSession:0x%08x,  pPart:0x%08x, ulPartLen:0x%08x ",
                     LogValue(hSession), LogValue(pPart), LogValue(ulPartLen));
        },
        [&](CPKCSImpl& impl) {
            return impl.SignEncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart,
                                          pulEncryptedPartLen);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_SignEncryptUpdate(usrv=0x%08x)  *pulEncryptedPartLen:0x%08x",
                     usrv, LogOut(pulEncryptedPartLen));
        });
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen) {
    return CallLibrary(
        {},
        [&] {
            // This is the only dual-function export whose entry log also shows the output buffer
            // and length pointers.
            PKCS_LOG(LOG_DBG,
                     "Enter C_DecryptVerifyUpdate  hSession:0x%08x,  pEncryptedPart:0x%08x, "
                     "ulEncryptedPartLen:0x%08x , pPart:0x%08x, pulPartLen:0x%08x",
                     LogValue(hSession), LogValue(pEncryptedPart), LogValue(ulEncryptedPartLen),
                     LogValue(pPart), LogValue(pulPartLen));
        },
        [&](CPKCSImpl& impl) {
            return impl.DecryptVerifyUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                            pulPartLen);
        },
        [&](int level, std::uint32_t usrv) {
            // The decrypted part length is read back through LogOut at the end of the call.
            PKCS_LOG(level, "Exit C_DecryptVerifyUpdate(usrv=0x%08x)  *pulPartLen:0x%08x", usrv,
                     LogOut(pulPartLen));
        });
}
