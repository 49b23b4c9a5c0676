/*
 * Wraps a hash in its algorithm's DigestInfo. It looks up the identifier in kForms, checks the
 * hash length and the output room, then copies the prefix followed by the hash.
 */
#include "softcrypto/DigestInfo.h"

#include <array>
#include <cstring>

namespace {

// prefixLength counts the bytes of prefix in use; a length of zero means the hash is passed
// through bare.
struct DigestInfoForm {
    STDALGID hashAlgId;
    std::uint32_t digestLength;
    std::uint32_t prefixLength;
    std::array<std::uint8_t, 19> prefix;
};

constexpr std::array<DigestInfoForm, 6> kForms{{
    {STD_ALG_MD5,
     16,
     18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10}},
    {STD_ALG_SHA1,
     20,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {STD_ALG_SHA256,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
    {STD_ALG_SHA512,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40}},
    {STD_ALG_SSL3_SHAMD5, 36, 0, {}},
    {STD_ALG_SM3, 32, 0, {}},
}};

}  // namespace

QXR BuildDigestInfo(STDALGID hashAlgId, const std::uint8_t* hash, std::uint32_t hashLength,
                    std::uint8_t* output, std::uint32_t* outputLength) {
    if (!outputLength) return QXR_INVALID_PARAM;
    // Read before *outputLength is cleared, so every failure below leaves 0 there, except the
    // short-buffer case.
    const std::uint32_t room = *outputLength;
    *outputLength = 0;
    if (!hash || !output) return QXR_INVALID_PARAM;
    for (const auto& form : kForms) {
        if (form.hashAlgId != hashAlgId) continue;
        // The first form with a matching identifier decides the result, and the hash must have
        // exactly that form's digest length.
        if (hashLength != form.digestLength) return QXR_INVALID_PARAM;
        // For SHA-256 this is 19 + 32 = 51 bytes.
        const std::uint32_t needed = form.prefixLength + hashLength;
        if (room < needed) {
            *outputLength = needed;
            return QXR_BUFFER_TOO_SMALL;
        }
        std::memcpy(output, form.prefix.data(), form.prefixLength);
        std::memcpy(output + form.prefixLength, hash, hashLength);
        *outputLength = needed;
        return QXR_OK;
    }
    // No form has this identifier.
    return QXR_INVALID_PARAM;
}
