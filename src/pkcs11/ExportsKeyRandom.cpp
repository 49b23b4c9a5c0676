// The key management, random number and parallel-function exports.
#include "pkcs11/PKCSCall.h"

// Each export hands CallLibrary three lambdas. The first logs entry at LOG_DBG, the second
// forwards every argument unchanged to the matching CPKCSImpl method, and the third logs exit at
// the level and with the 32-bit value CallLibrary supplies. The empty frame config leaves kind at
// its default.
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    return CallLibrary(
        {},
        [&] {
            // The mechanism goes through LogMechanism rather than LogValue, and the label names
            // the mechanism field rather than the pointer. pTemplate is not logged at all. With
            // %08x, a handle of 0x1A prints as 0x0000001a.
            PKCS_LOG(LOG_DBG,
                     "Enter C_GenerateKey hSession:0x%08x,  pMechanism.mechanism:0x%08x, "
                     "ulCount:0x%08x,  phKey:0x%08x, ",
                     LogValue(hSession), LogMechanism(pMechanism), LogValue(ulCount),
                     LogValue(phKey));
        },
        [&](CPKCSImpl& impl) {
            return impl.GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey);
        },
        [&](int level, std::uint32_t usrv) {
            // phKey is read through LogOut at exit, after GenerateKey has had its chance to write
            // the new handle, while the entry log shows only the pointer itself.
            PKCS_LOG(level, "Exit C_GenerateKey(usrv=0x%08x) phKey:0x%08x", usrv, LogOut(phKey));
        });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return CallLibrary(
        {},
        [&] { PKCS_LOG(LOG_DBG, "Enter C_GenerateKeyPair hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) {
            return impl.GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate,
                                        ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                        ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
        },
        [&](int level, std::uint32_t usrv) {
            // Both output handles are read at exit, so one trace line shows the public and private
            // handles produced by a single call.
            PKCS_LOG(
                level,
                "Exit C_GenerateKeyPair(usrv=0x%08x)  phPublicKey:0x%08x,  phPrivateKey:0x%08x",
                usrv, LogOut(phPublicKey), LogOut(phPrivateKey));
        });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                CK_ULONG_PTR pulWrappedKeyLen) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_WrapKey hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) {
            return impl.WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey,
                                pulWrappedKeyLen);
        },
        [&](int level, std::uint32_t usrv) {
            // pWrappedKey is logged as a pointer while the length goes through LogOut. Under
            // PKCS#11 a null pWrappedKey asks only for the needed length, so the pointer tells a
            // size query from a real wrap in the trace.
            PKCS_LOG(level,
                     "Exit C_WrapKey(usrv=0x%08x) pWrappedKey:0x%08x, *pulWrappedKeyLen:0x%08x",
                     usrv, LogValue(pWrappedKey), LogOut(pulWrappedKeyLen));
        });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_UnwrapKey hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) {
            // The wrapped bytes and the template pass to UnwrapKey untouched; no check on
            // ulWrappedKeyLen happens here.
            return impl.UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey,
                                  ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_UnwrapKey(usrv=0x%08x) phKey:0x%08x", usrv, LogOut(phKey));
        });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
    return CallLibrary(
        {},
        [&] {
            // hBaseKey is logged alongside the mechanism so the derivation source can be matched
            // to the phKey printed at exit.
            PKCS_LOG(LOG_DBG,
                     "Enter C_DeriveKey hSession:0x%08x,  pMechanism->mechanism:0x%08x, "
                     "hBaseKey:0x%08x, ulAttributeCount:0x%08x,  phKey:0x%08x, ",
                     LogValue(hSession), LogMechanism(pMechanism), LogValue(hBaseKey),
                     LogValue(ulAttributeCount), LogValue(phKey));
        },
        [&](CPKCSImpl& impl) {
            return impl.DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount,
                                  phKey);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_DeriveKey(usrv=0x%08x) phKey:0x%08x", usrv, LogOut(phKey));
        });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return CallLibrary(
        {},
        [&] {
            // Seed bytes are never dumped; only their address and length appear.
            PKCS_LOG(LOG_DBG,
                     "Enter C_SeedRandom  hSession:0x%08x,  pSeed:0x%08x, ulSeedLen:0x%08x",
                     LogValue(hSession), LogValue(pSeed), LogValue(ulSeedLen));
        },
        [&](CPKCSImpl& impl) { return impl.SeedRandom(hSession, pSeed, ulSeedLen); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_SeedRandom(usrv=0x%08x)", usrv);
        });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
    return CallLibrary(
        {},
        [&] {
            // As with the seed, the random output buffer is logged by address and length only, and
            // the exit log prints no bytes from it.
            PKCS_LOG(LOG_DBG,
                     "Enter C_GenerateRandom  hSession:0x%08x,  RandomData:0x%08x, "
                     "ulRandomLen:0x%08x",
                     LogValue(hSession), LogValue(RandomData), LogValue(ulRandomLen));
        },
        [&](CPKCSImpl& impl) { return impl.GenerateRandom(hSession, RandomData, ulRandomLen); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_GenerateRandom(usrv=0x%08x)", usrv);
        });
}

// The two parallel-function exports take just a session handle, so their logs carry nothing else.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    return CallLibrary(
        {},
        [&] { PKCS_LOG(LOG_DBG, "Enter C_GetFunctionStatus hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.GetFunctionStatus(hSession); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_GetFunctionStatus(usrv=0x%08x)", usrv);
        });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return CallLibrary(
        {},
        [&] { PKCS_LOG(LOG_DBG, "Enter C_CancelFunction hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.CancelFunction(hSession); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_CancelFunction(usrv=0x%08x)", usrv);
        });
}
