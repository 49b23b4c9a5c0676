/*
 * Runs every key-text reader over one private copy of the input and fails when a reader answers
 * what no input may give: a status other than success or a blob refusal, or success on a text too
 * short for its items. An empty input passes without running any reader.
 */
#include "skf/KeyTextInput.h"

#include <cstring>
#include <vector>

#include "skf/frame/QXK310GMUtil.h"

namespace {

// Only a refusal of the blob is an acceptable failure; any other error status fails the check.
bool IsRefusal(QXR status) { return status == QXR_INVALID_KEY_BLOB; }

// 'n' with its 2-byte length and value, then 'e', its 2-byte length and 4 bytes.
bool ReadsRSAPublicKey(const std::uint8_t* text, std::size_t size, STDALGID algId) {
    RSAPUBLICKEYBLOB blob{};
    const QXR status = _GetPubKeyFromTVLData(algId, text, size, &blob);
    if (status != QXR_OK) return IsRefusal(status);
    // The modulus length is the big-endian pair after the tag, so 0x01, 0x00 gives 256; the text
    // then needs 3 bytes for n's tag and length, the modulus, and 7 for e's tag, length and 4
    // bytes.
    const std::size_t modulusSize = std::size_t{text[1]} << 8 | text[2];
    const ULONG bits = blob.BitLen;
    return modulusSize <= MAX_RSA_MODULUS_LEN && size >= 3 + modulusSize + 7 &&
           bits == (algId == STD_ALG_RSA_1024 ? 1024u : 2048u);
}

bool ReadsSM2PublicKey(const std::uint8_t* text, std::size_t size) {
    ECCPUBLICKEYBLOB blob{};
    const QXR status = _GetPubKeyFromTVLData(STD_ALG_SM2, text, size, &blob);
    const ULONG bits = blob.BitLen;
    return status == QXR_OK ? bits == 256 : IsRefusal(status);
}

// Eight items with 1-byte lengths: n and d of BitLen / 8 bytes, five of BitLen / 16, e of 4.
bool ReadsRSAKeyPair(const std::uint8_t* text, std::size_t size, STDALGID algId) {
    RSAPRIVATEKEYBLOB blob{};
    const QXR status = GetRSAPriKeyFromTVLData(algId, text, size, &blob);
    if (status != QXR_OK) return IsRefusal(status);
    // Eight tag and length pairs give 16 bytes, so a 1024-bit pair needs 16 + 256 + 320 + 4 = 596
    // bytes and a 2048-bit pair needs 1172.
    const std::size_t full = algId == STD_ALG_RSA_1024 ? 128 : 256;
    return size >= 8 * 2 + 2 * full + 5 * full / 2 + 4;
}

}  // namespace

bool ReadKeyTextInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    // The copy is a heap block of exactly size bytes, so any read past the input leaves it.
    const std::vector<std::uint8_t> text(data, data + size);
    const auto length = static_cast<std::uint32_t>(size);
    // Short-circuits, so the readers after the first failing one are not run.
    return ReadsRSAPublicKey(text.data(), length, STD_ALG_RSA_1024) &&
           ReadsRSAPublicKey(text.data(), length, STD_ALG_RSA_2048) &&
           ReadsSM2PublicKey(text.data(), length) &&
           ReadsRSAKeyPair(text.data(), length, STD_ALG_RSA_1024) &&
           ReadsRSAKeyPair(text.data(), length, STD_ALG_RSA_2048);
}
