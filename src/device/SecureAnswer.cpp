/*
 * Computes the secure-messaging MAC by padding the data with 80 00.. to whole blocks, enciphering
 * it in CBC mode with the software cipher and keeping the first four bytes of the last block. The
 * answer of a secure read is checked for shape, its MAC recomputed over the cipher with the
 * challenge as IV and compared, and only then deciphered into a buffer that is wiped when it goes
 * out of scope.
 */
#include "device/SecureAnswer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "device/DeviceKeys.h"
#include "device/SecretBytes.h"

namespace {

constexpr std::uint32_t kMaxMACInput = 512;
// Identifiers of the ciphers with 16-byte blocks run from SM1 to this one.
constexpr STDALGID kLastSixteenByteBlockAlgId = 268;

std::uint32_t BlockLengthOf(STDALGID algId) {
    if (algId >= STD_ALG_DES && algId <= STD_ALG_3DES) return 8;
    if (algId >= STD_ALG_SM1 && algId <= kLastSixteenByteBlockAlgId) return 16;
    return 0;
}

// ORs the differences of every byte and tests only the result, never stopping at the first byte
// that differs.
bool SameBytes(const std::uint8_t* left, const std::uint8_t* right, std::uint32_t length) {
    std::uint8_t difference = 0;
    for (std::uint32_t i = 0; i < length; ++i) difference |= left[i] ^ right[i];
    return difference == 0;
}

}  // namespace

QXR CalculateSecureMac(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength,
                       const std::uint8_t* data, std::uint32_t length, const std::uint8_t* iv,
                       std::uint8_t* mac) {
    const std::uint32_t block = BlockLengthOf(algId);
    if (block == 0 || !key || !iv || !mac || (!data && length)) return QXR_INVALID_PARAM;
    // Keeps the 0x80 byte and the padded length inside the 512-byte buffer, since paddedLength is
    // at most length + block.
    if (length + block + 1 > kMaxMACInput) return QXR_INVALID_PARAM;
    std::array<std::uint8_t, kMaxMACInput> padded{};
    if (length) std::memcpy(padded.data(), data, length);
    padded[length] = 0x80;
    // At least the 0x80 byte is always added: length 13 with 8-byte blocks gives 16, while length
    // 16 gives 24, a whole block of padding.
    const std::uint32_t paddedLength = (length / block + 1) * block;
    // Has room for the larger 16-byte block; only block bytes of iv are copied in.
    std::uint8_t chain[16] = {};
    std::memcpy(chain, iv, block);
    QXR status =
        SoftSymmEncrypt(algId, key, keyLength, padded.data(), paddedLength, padded.data(), chain);
    if (status != QXR_OK) return status;
    std::memcpy(mac, padded.data() + paddedLength - block, kSecureMacLength);
    return QXR_OK;
}

QXR OpenSecureReadAnswer(const std::uint8_t* key, const std::uint8_t* challenge,
                         const std::uint8_t* answer, std::uint32_t answerLength,
                         std::uint32_t asked, std::uint8_t* out, std::uint32_t* length) {
    *length = 0;
    if (!answer || answerLength < kSecureMacLength) return QXR_INVALID_DATA;
    const std::uint32_t cipherLength = answerLength - kSecureMacLength;
    // Example: a 252-byte answer leaves 248 cipher bytes, the most allowed, followed by a 4-byte
    // MAC.
    if (cipherLength == 0 || cipherLength % kSecureBlockUnit ||
        cipherLength > kMaxSecureBlockCipher)
        return QXR_INVALID_DATA;
    std::uint8_t mac[kSecureMacLength];
    QXR status = CalculateSecureMac(STD_ALG_3DES_112, key, kCardKeyLength, answer, cipherLength,
                                    challenge, mac);
    if (status != QXR_OK) return status;
    if (!SameBytes(mac, answer + cipherLength, kSecureMacLength)) return QXR_INVALID_DATA;
    CSecretBytes<kMaxSecureBlockCipher> plain;
    status = SoftSymmDecrypt(STD_ALG_3DES_112, key, kCardKeyLength, answer, cipherLength,
                             plain.Data(), nullptr);
    if (status != QXR_OK) return status;
    *length = std::min(asked, cipherLength);
    std::memcpy(out, plain.Data(), *length);
    return QXR_OK;
}
