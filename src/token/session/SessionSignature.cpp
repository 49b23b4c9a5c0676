/*
 * Holds the steps that signing and verifying share over a SessionOperationContext: the RSA modulus
 * taken from the key's algorithm, the shape of an unhashed key operation's input, the DigestInfo
 * of a finished hash, which contexts take hashed or multi-part data, and the two halves of an HMAC
 * run through the context's hash. StartContextMac must follow the hash's Init and come before the
 * data; FinishContextMac reads the hash after the last of them.
 */
#include "token/session/SessionSignature.h"

#include <cstring>

#include "softcrypto/Pkcs1V15.h"
#include "token/keys/IHash.h"
#include "token/keys/IKey.h"
#include "token/session/SessionCryptoSupport.h"
#include "token/session/SessionHmac.h"
#include "token/session/SessionMechanisms.h"

// The length in bytes is the key size in bits over eight: 1024 / 8 = 128.
bool RsaModulusLength(IKey* key, std::uint32_t* length) {
    switch (key->GetAlgId()) {
        case STD_ALG_RSA_1024:
            *length = 128;
            return true;
        case STD_ALG_RSA_2048:
            *length = 256;
            return true;
        default:
            return false;
    }
}

CK_RV RsaKeyInput(const SessionOperationContext& context, const CK_BYTE* data, CK_ULONG length,
                  std::uint8_t* block, const CK_BYTE** input, std::uint32_t* inputLength) {
    std::uint32_t modulusLength = 0;
    const bool raw = context.mechanism == CKM_RSA_X_509;
    // With an unknown modulus, or a mechanism other than the two RSA ones, the data face only
    // IsKeyInputLength.
    if (!RsaModulusLength(context.pKey, &modulusLength) ||
        (!raw && context.mechanism != CKM_RSA_PKCS)) {
        if (!IsKeyInputLength(length)) return CKR_DATA_LEN_RANGE;
        *input = data;
        *inputLength = static_cast<std::uint32_t>(length);
        return CKR_OK;
    }
    // With RSA-1024, raw data may fill all 128 bytes; PKCS data give up kPkcs1Overhead bytes to
    // the padding the key adds.
    const std::uint32_t room = raw ? modulusLength : modulusLength - kPkcs1Overhead;
    if (length > room) return CKR_DATA_LEN_RANGE;
    if (!raw) {
        *input = data;
        *inputLength = static_cast<std::uint32_t>(length);
        return CKR_OK;
    }
    // Under RSA-1024, raw data of 20 bytes become 108 zero bytes and then the 20; the memcpy is
    // skipped for empty data, whose pointer may be null.
    std::memset(block, 0, modulusLength - length);
    if (length) std::memcpy(block + modulusLength - length, data, length);
    *input = block;
    *inputLength = modulusLength;
    return CKR_OK;
}

QXR FinishedDigestInfo(const SessionOperationContext& context, std::uint8_t* info,
                       std::uint32_t* length) {
    std::uint8_t digest[kMaxMacLength];
    std::uint32_t digestLength = sizeof digest;
    const QXR status = context.pHash->GetParam(STD_HP_HASHVAL, digest, &digestLength);
    if (status != QXR_OK) return status;
    *length = kMaxDigestInfoLength;
    return BuildDigestInfo(MechanismHashAlgId(context.mechanism), digest, digestLength, info,
                           length);
}

bool IsHashed(const SessionOperationContext& context) {
    return !context.bKeyOperation || IsHashAndSignMechanism(context.mechanism);
}

bool IsMultiPart(const SessionOperationContext& context) {
    // Of the unhashed key operations only raw RSA collects parts, so CKM_RSA_PKCS alone signs in
    // one call.
    return IsHashed(context) || context.mechanism == CKM_RSA_X_509;
}

std::uint32_t ContextMacLength(const SessionOperationContext& context) {
    return MechanismMacLength(context.mechanism, context.parameter.data(),
                              context.parameter.size());
}

QXR StartContextMac(const SessionOperationContext& context) {
    CSecretBytes<kHmacBlockLength> padded;
    const QXR status =
        HmacPaddedKey(context.pKey, MechanismHashAlgId(context.mechanism), kHmacInnerPad, &padded);
    // The padded key fills one whole hash block, which is how HMAC's inner hash begins.
    return status == QXR_OK ? context.pHash->Update(padded.Data(), kHmacBlockLength) : status;
}

QXR FinishContextMac(const SessionOperationContext& context, std::uint8_t* mac) {
    std::uint8_t inner[kMaxMacLength];
    std::uint32_t innerLength = sizeof inner;
    const QXR status = context.pHash->GetParam(STD_HP_HASHVAL, inner, &innerLength);
    if (status != QXR_OK) return status;
    // The inner hash value goes with the key to FinishKeyHmac, which writes the HMAC into mac.
    return FinishKeyHmac(context.pKey, MechanismHashAlgId(context.mechanism), inner, mac);
}
