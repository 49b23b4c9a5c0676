// A PKCS#11 caller that signs on the served key with an RSA-1024 pair it generated there,
// OpenSSL checking every signature.
#pragma once

#include <string>

#include "pkcs11/LoadedModule.h"
#include "skf/exports/GMBlobOracle.h"

namespace gmblob {

// A PKCS#11 session of the user with an RSA-1024 pair generated on the key, and OpenSSL's copy
// of its public key.
struct PKCS11Signer {
    CK_FUNCTION_LIST* p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    asym::PKey verifier;
};

// The module initialised, the key's slot found and the user logged in: 0, or the step that
// failed.
inline int OpenPKCS11Session(const LoadedModule& module, PKCS11Signer* signer) {
    CK_FUNCTION_LIST* p11 = module.Loaded() ? module.Functions() : nullptr;
    if (!p11 || p11->C_Initialize(nullptr) != CKR_OK) return 10;
    signer->p11 = p11;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    std::string pin = "USER-6789";
    if (p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                           &signer->session) != CKR_OK ||
        p11->C_Login(signer->session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                     pin.size()) != CKR_OK)
        return 11;
    return 0;
}

// OpenSSL's copy of the public key: 0, or the step that failed.
inline int TakeVerifier(PKCS11Signer* signer, CK_OBJECT_HANDLE publicKey) {
    CK_FUNCTION_LIST* p11 = signer->p11;
    CK_ATTRIBUTE read[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    if (p11->C_GetAttributeValue(signer->session, publicKey, read, 2) != CKR_OK) return 13;
    Bytes modulus(read[0].ulValueLen), publicExponent(read[1].ulValueLen);
    read[0].pValue = modulus.data();
    read[1].pValue = publicExponent.data();
    if (p11->C_GetAttributeValue(signer->session, publicKey, read, 2) != CKR_OK) return 14;
    signer->verifier = asym::RsaPublicKey(modulus, publicExponent);
    return 0;
}

// A session with a pair generated on the key: 0, or the step that failed.
inline int OpenPKCS11Signer(const LoadedModule& module, PKCS11Signer* signer) {
    if (const int failed = OpenPKCS11Session(module, signer)) return failed;
    CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes}};
    CK_OBJECT_HANDLE publicKey = 0;
    if (signer->p11->C_GenerateKeyPair(
            signer->session, &generation, publicTemplate, std::size(publicTemplate),
            privateTemplate, std::size(privateTemplate), &publicKey, &signer->privateKey) != CKR_OK)
        return 12;
    return TakeVerifier(signer, publicKey);
}

// A session with the only RSA pair on the key, as a caller finds it: 0, or the step that
// failed.
inline int FindPKCS11Signer(const LoadedModule& module, PKCS11Signer* signer) {
    if (const int failed = OpenPKCS11Session(module, signer)) return failed;
    CK_FUNCTION_LIST* p11 = signer->p11;
    const auto only = [&](CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* found) {
        CK_KEY_TYPE type = CKK_RSA;
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_KEY_TYPE, &type, sizeof type}};
        CK_ULONG count = 0;
        CK_OBJECT_HANDLE handles[2] = {};
        const bool listed = p11->C_FindObjectsInit(signer->session, wanted, 2) == CKR_OK &&
                            p11->C_FindObjects(signer->session, handles, 2, &count) == CKR_OK;
        *found = handles[0];
        return p11->C_FindObjectsFinal(signer->session) == CKR_OK && listed && count == 1;
    };
    CK_OBJECT_HANDLE publicKey = 0;
    if (!only(CKO_PRIVATE_KEY, &signer->privateKey) || !only(CKO_PUBLIC_KEY, &publicKey))
        return 12;
    return TakeVerifier(signer, publicKey);
}

// One signature of a random message, which OpenSSL verifies.
inline bool SignsOnce(const PKCS11Signer& signer) {
    Bytes message = RandomBytes(50);
    Bytes signature(128);
    CK_ULONG length = signature.size();
    CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
    return signer.p11->C_SignInit(signer.session, &signing, signer.privateKey) == CKR_OK &&
           signer.p11->C_Sign(signer.session, message.data(), message.size(), signature.data(),
                              &length) == CKR_OK &&
           length == signature.size() &&
           asym::RsaVerifies(signer.verifier.get(), EVP_sha256(), Sha256(message), signature);
}

}  // namespace gmblob
