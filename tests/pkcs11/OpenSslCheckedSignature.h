// A token RSA pair's SHA256-RSA-PKCS signature, checked by OpenSSL under the modulus the public
// half reads.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>

#include <string>
#include <utility>

#include "device/AsymmetricOracle.h"

// pair: public, private. CKR_SIGNATURE_INVALID when the signature does not verify.
inline CK_RV SignAndVerifyWithOpenSsl(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                      std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> pair,
                                      const std::string& message, std::size_t modulusBytes) {
    using asym::Bytes;
    // The buffer is sized for the expected modulus. C_GetAttributeValue puts the length it
    // actually wrote into ulValueLen, and the buffer is cut to that length further down.
    Bytes modulus(modulusBytes);
    CK_ATTRIBUTE wanted{CKA_MODULUS, modulus.data(), modulus.size()};
    CK_RV rv = functions->C_GetAttributeValue(session, pair.first, &wanted, 1);
    if (rv != CKR_OK) return rv;
    modulus.resize(wanted.ulValueLen);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data(message.begin(), message.end());
    // An RSA PKCS#1 v1.5 signature is as long as the modulus, so modulusBytes is enough. C_Sign
    // writes the real length into length.
    Bytes signature(modulusBytes);
    CK_ULONG length = signature.size();
    rv = functions->C_SignInit(session, &mechanism, pair.second);
    // C_Sign runs only if C_SignInit succeeded. Either call's failure code is returned unchanged,
    // before any OpenSSL work is done.
    if (rv == CKR_OK)
        rv = functions->C_Sign(session, data.data(), data.size(), signature.data(), &length);
    if (rv != CKR_OK) return rv;
    signature.resize(length);
    // RsaVerifies is given a digest rather than the message. The token hashed the message itself
    // under CKM_SHA256_RSA_PKCS, so the same SHA-256 is computed here.
    Bytes digest(SHA256_DIGEST_LENGTH);
    ::SHA256(data.data(), data.size(), digest.data());
    // The public exponent is fixed as the bytes 01 00 01, not read from the token. A pair with any
    // other exponent yields CKR_SIGNATURE_INVALID.
    const asym::PKey publicKey = asym::RsaPublicKey(modulus, {0x01, 0x00, 0x01});
    return asym::RsaVerifies(publicKey.get(), EVP_sha256(), digest, signature)
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}
