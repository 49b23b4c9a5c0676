/*
 * Turns a key object into the outer steps of an HMAC. HmacPaddedKey exports the key's value,
 * replaces a value longer than the 64-byte block with its hash, and XORs the whole block with a
 * pad. FinishKeyHmac hashes the outer-padded block followed by an inner digest that the caller
 * already formed with the inner pad. Hashes whose digest exceeds 64 bytes are refused by both.
 */
#include "token/session/SessionHmac.h"

#include "softcrypto/SoftHash.h"
#include "token/keys/IKey.h"

namespace {

// The longest digest of the software hashes.
constexpr std::uint32_t kMaxMacHashLength = 64;

// A 20-byte digest gives 20, and anything over 64 gives 0. Both callers reject 0 with
// QXR_INVALID_PARAM, which also guarantees that a hashed key fits in the block.
std::uint32_t MacDigestLength(STDALGID hashAlgId) {
    const auto length = static_cast<std::uint32_t>(SoftHashDigestLength(hashAlgId));
    return length <= kMaxMacHashLength ? length : 0;
}

}  // namespace

QXR HmacPaddedKey(IKey* key, STDALGID hashAlgId, std::uint8_t pad,
                  CSecretBytes<kHmacBlockLength>* padded) {
    if (!key || !padded || MacDigestLength(hashAlgId) == 0) return QXR_INVALID_PARAM;
    CSecretBytes<kSessionKeyValueSize> value;
    std::uint32_t valueLength = value.Size();
    QXR status = key->Export(0, value.Data(), &valueLength);
    if (status != QXR_OK) return status;
    // Export may report a length beyond the buffer, and the copy below must not read past it.
    if (valueLength > value.Size()) return QXR_INVALID_DATA;

    CSecretBytes<kHmacBlockLength> blockKey;
    // A 100-byte value is hashed, and its digest of at most 64 bytes becomes the start of the
    // block.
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
    for (std::uint32_t i = 0; i < kHmacBlockLength; ++i)
        (*padded)[i] = static_cast<std::uint8_t>(blockKey[i] ^ pad);
    return QXR_OK;
}

// Reads exactly the hash's digest length from inner, and mac must hold that many bytes.
QXR FinishKeyHmac(IKey* key, STDALGID hashAlgId, const std::uint8_t* inner, std::uint8_t* mac) {
    const std::uint32_t digestLength = MacDigestLength(hashAlgId);
    if (!inner || !mac || digestLength == 0) return QXR_INVALID_PARAM;
    CSecretBytes<kHmacBlockLength> padded;
    QXR status = HmacPaddedKey(key, hashAlgId, kHmacOuterPad, &padded);
    if (status != QXR_OK) return status;
    ISoftHash* created = nullptr;
    status = CreateISoftHash(hashAlgId, &created);
    if (status != QXR_OK) return status;
    SoftHashPtr hash(created);
    hash->Update(padded.Data(), kHmacBlockLength);
    hash->Update(inner, digestLength);
    hash->Final(mac);
    return QXR_OK;
}
