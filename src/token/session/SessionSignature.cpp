#include "token/session/SessionSignature.h"

#include "token/keys/IHash.h"
#include "token/keys/IKey.h"
#include "token/session/SessionCryptoSupport.h"
#include "token/session/SessionHmac.h"
#include "token/session/SessionMechanisms.h"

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

std::uint32_t ContextMacLength(const SessionOperationContext& context) {
    return MechanismMacLength(context.mechanism, context.parameter.data(),
                              context.parameter.size());
}

QXR ComputeContextMac(const SessionOperationContext& context, const CK_BYTE* data, CK_ULONG length,
                      std::uint8_t* mac) {
    if (!IsKeyInputLength(length)) return QXR_INVALID_PARAM;
    return ComputeKeyHmac(context.pKey, MechanismHashAlgId(context.mechanism), data,
                          static_cast<std::uint32_t>(length), mac);
}
