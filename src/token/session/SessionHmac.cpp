#include "token/session/SessionHmac.h"

#include "device/SecretBytes.h"
#include "softcrypto/SoftHash.h"
#include "token/keys/IKey.h"

namespace {

constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5C;
// The longest digest of the software hashes.
constexpr std::uint32_t kMaxMacHashLength = 64;

// One fresh hash over the padded key XOR pad, then the message.
QXR PaddedHash(STDALGID hashAlgId, const CSecretBytes<kHmacBlockLength>& key, std::uint8_t pad,
               const std::uint8_t* message, std::uint32_t length, std::uint8_t* digest) {
    ISoftHash* created = nullptr;
    const QXR status = CreateISoftHash(hashAlgId, &created);
    if (status != QXR_OK) return status;
    SoftHashPtr hash(created);
    CSecretBytes<kHmacBlockLength> padded;
    for (std::uint32_t i = 0; i < kHmacBlockLength; ++i)
        padded[i] = static_cast<std::uint8_t>(key[i] ^ pad);
    hash->Update(padded.Data(), kHmacBlockLength);
    hash->Update(message, length);
    hash->Final(digest);
    return QXR_OK;
}

}  // namespace

QXR ComputeKeyHmac(IKey* key, STDALGID hashAlgId, const std::uint8_t* data, std::uint32_t length,
                   std::uint8_t* mac) {
    const auto digestLength = static_cast<std::uint32_t>(SoftHashDigestLength(hashAlgId));
    if (!key || !mac || digestLength == 0 || digestLength > kMaxMacHashLength)
        return QXR_INVALID_PARAM;
    CSecretBytes<kSessionKeyValueSize> value;
    std::uint32_t valueLength = value.Size();
    QXR status = key->Export(0, value.Data(), &valueLength);
    if (status != QXR_OK) return status;
    if (valueLength > value.Size()) return QXR_INVALID_DATA;

    CSecretBytes<kHmacBlockLength> blockKey;
    if (valueLength > kHmacBlockLength) {
        ISoftHash* created = nullptr;
        status = CreateISoftHash(hashAlgId, &created);
        if (status != QXR_OK) return status;
        SoftHashPtr hash(created);
        hash->Update(value.Data(), valueLength);
        hash->Final(blockKey.Data());
    } else {
        for (std::uint32_t i = 0; i < valueLength; ++i) blockKey[i] = value[i];
    }

    CSecretBytes<kMaxMacHashLength> inner;
    status = PaddedHash(hashAlgId, blockKey, kInnerPad, data, length, inner.Data());
    if (status != QXR_OK) return status;
    return PaddedHash(hashAlgId, blockKey, kOuterPad, inner.Data(), digestLength, mac);
}
