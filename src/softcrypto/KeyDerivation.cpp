/*
 * Builds the SM3 input from the seed, the selector as four little-endian bytes, the selector's
 * constant and any extra data. The resulting 32-byte digest is then encrypted with SM4 under the
 * seed XORed with that constant, with kChainingConstant as the starting IV. The last keyLength
 * bytes of the ciphertext become the key, and the digest, cipher key and output buffers are zeroed
 * before returning.
 */
#include "softcrypto/KeyDerivation.h"

#include <cstring>

#include "platform/SecureMemory.h"
#include "softcrypto/Sm3.h"
#include "softcrypto/SoftSymm.h"

namespace {

using Constant = std::uint8_t[16];

// Fixed for good: keys derived with them are written to cards.
constexpr Constant kSelectorConstants[7] = {
    {0x9c, 0xe3, 0x1f, 0x7c, 0xd4, 0xde, 0x99, 0xbe, 0x29, 0xba, 0x1b, 0xb4, 0xbe, 0xf9, 0x51,
     0x87},
    {0x1b, 0xc9, 0xc9, 0x3e, 0xb8, 0x73, 0x97, 0xe7, 0x2e, 0x72, 0x52, 0x6a, 0x5d, 0x2f, 0xa1,
     0x25},
    {0x38, 0x4b, 0xf8, 0x39, 0x41, 0x21, 0xeb, 0x52, 0x03, 0xae, 0xd2, 0x32, 0x3e, 0xa3, 0x0c,
     0xae},
    {0x0b, 0x86, 0x51, 0x95, 0x62, 0x6a, 0x97, 0x2d, 0xba, 0x96, 0x42, 0x70, 0x76, 0xad, 0x3f,
     0x33},
    {0x93, 0x09, 0x3f, 0x5e, 0xcb, 0x0a, 0x2b, 0x40, 0x84, 0x61, 0xac, 0x16, 0x54, 0x08, 0x4a,
     0x2b},
    {0xf7, 0xe3, 0xc2, 0x13, 0x2d, 0xd9, 0x58, 0xe1, 0x2c, 0xbb, 0x70, 0xb6, 0xc8, 0x04, 0x18,
     0xa2},
    {0xa7, 0xb8, 0x40, 0xbc, 0xff, 0x9f, 0x88, 0x0f, 0xdf, 0xf3, 0xab, 0xbd, 0x48, 0xea, 0x72,
     0xde},
};
constexpr Constant kChainingConstant = {0x75, 0x6a, 0x6a, 0x67, 0x8c, 0x84, 0xff, 0xeb,
                                        0x56, 0x6d, 0x43, 0xf6, 0x2a, 0x3b, 0xa7, 0xe9};

// The constant of selectors 16, 32, ..., 112; null for any other value.
const std::uint8_t* SelectorConstant(std::uint32_t selector) {
    // Example: 64 passes and maps to index 3, while 40, 0 and 128 all give null.
    if (selector % 16 != 0 || selector < 16 || selector > 112) return nullptr;
    return kSelectorConstants[selector / 16 - 1];
}

}  // namespace

QXR DeriveKeyFromSeed(const std::uint8_t* seed, std::uint32_t seedLength, const std::uint8_t* extra,
                      std::uint32_t extraLength, std::uint32_t selector, std::uint8_t* key,
                      std::uint32_t keyLength, std::uint32_t mode) {
    const std::uint8_t* constant = SelectorConstant(selector);
    // extra may be null with any extraLength; a non-null extra needs at least 8 bytes.
    if (!seed || seedLength < 8 || seedLength > 32 || (extra && extraLength < 8) || !key ||
        keyLength < 8 || keyLength > 32 || mode != KDF_MODE_SM3_SM4 || !constant)
        return QXR_KDF_INVALID_PARAM;

    std::uint8_t digest[32], cipherKey[16], output[32], iv[16];
    CSM3 sm3;
    sm3.Update(seed, seedLength);
    const std::uint8_t selectorBytes[4] = {
        static_cast<std::uint8_t>(selector), static_cast<std::uint8_t>(selector >> 8),
        static_cast<std::uint8_t>(selector >> 16), static_cast<std::uint8_t>(selector >> 24)};
    sm3.Update(selectorBytes, sizeof selectorBytes);
    sm3.Update(constant, 16);
    if (extra) sm3.Update(extra, extraLength);
    sm3.Final(digest);

    // The seed repeats to fill 16 bytes: an 8-byte seed supplies bytes 0..7 twice, and a 32-byte
    // seed supplies only its first 16 bytes.
    for (std::uint32_t i = 0; i < 16; ++i) cipherKey[i] = seed[i % seedLength] ^ constant[i];
    std::memcpy(iv, kChainingConstant, sizeof iv);
    const QXR status = SoftSymmEncrypt(STD_ALG_SM4, cipherKey, sizeof cipherKey, digest,
                                       sizeof digest, output, iv);
    // With keyLength 16 the key is output[16..31]; on failure key is left untouched.
    if (status == QXR_OK) std::memcpy(key, output + sizeof output - keyLength, keyLength);
    SecureZeroMemory(digest, sizeof digest);
    SecureZeroMemory(cipherKey, sizeof cipherKey);
    SecureZeroMemory(output, sizeof output);
    // Any status from the cipher other than QXR_OK is reported as QXR_KDF_CIPHER_FAILED.
    return status == QXR_OK ? QXR_OK : QXR_KDF_CIPHER_FAILED;
}
