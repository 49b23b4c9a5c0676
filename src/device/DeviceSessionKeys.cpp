// Session keys in the card's three key slots: import (plain keys travel enciphered under
// device key C), destruction, and a new session key that the card makes and hands out
// enciphered under a public key the caller passes in.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceAsymmetric.h"
#include "softcrypto/SoftSymm.h"

namespace {

// One session-key algorithm: its id, its key length in bytes and the byte the card uses for it.
struct SessionKeyAlgorithm {
    STDALGID algId;
    std::uint32_t keyLength;
    std::uint8_t cardAlgorithm;
};

// 268 has no name of its own; the card's algorithm byte 04 is AES-128.
constexpr SessionKeyAlgorithm kSessionKeyAlgorithms[] = {
    {STD_ALG_DES, 8, 0x00},  {STD_ALG_3DES_112, 16, 0x01}, {STD_ALG_3DES, 24, 0x02},
    {STD_ALG_SM1, 16, 0x05}, {STD_ALG_SM4, 16, 0x06},      {STD_ALG_SSF33, 16, 0x03},
    {268, 16, 0x04},
};

// Linear search; an unknown id gives nullptr, which callers turn into INVALID_PARAM.
const SessionKeyAlgorithm* SessionKeyAlgorithmOf(STDALGID algId) {
    for (const auto& algorithm : kSessionKeyAlgorithms)
        if (algorithm.algId == algId) return &algorithm;
    return nullptr;
}

// Key C enciphers session keys in 8-byte units.
constexpr std::uint32_t kWrapBlock = 8;
// The longest key in the table, 24 bytes for 3DES, which sizes the buffers.
constexpr std::uint32_t kMaxSessionKeyLength = 24;

// The key ids the card answers first: big-endian.
QXR ReadKeyId(const CCardReply& reply, std::uint16_t* keyId) {
    // Fewer than two bytes means the card gave no key id.
    if (reply.Length() < 2) return QXR_INVALID_DATA;
    *keyId = static_cast<std::uint16_t>(reply.Data()[0] << 8 | reply.Data()[1]);
    return QXR_OK;
}

// The length of the public key sent, by its second byte; 0 for another byte.
std::uint32_t PublicKeySendLength(std::uint8_t sizeByte) {
    // The send length comes only from the second byte of the public key; any byte other than those
    // below gives 0, which the caller reports as KEY_SIZE_RANGE.
    switch (sizeByte) {
        case 0x00:
            return 260;
        case 0x20:
            return 68;
        case 0x80:
            return 132;
        default:
            return 0;
    }
}

}  // namespace

QXR CDevice::ImportSessionKey(std::uint16_t wrappingKeyId, STDALGID algId, const std::uint8_t* key,
                              std::uint32_t length, std::uint16_t* keyId) {
    if (!key || length == 0 || !keyId) return QXR_INVALID_PARAM;
    const SessionKeyAlgorithm* algorithm = SessionKeyAlgorithmOf(algId);
    if (!algorithm) return QXR_INVALID_PARAM;
    // The key must have the algorithm's exact length: 8 for DES, 24 for 3DES, 16 for the rest.
    if (length != algorithm->keyLength) return QXR_KEY_SIZE_RANGE;
    // Room for the algorithm byte and the key enciphered with its length byte and padding.
    CSecretBytes<2 + kMaxSessionKeyLength + kWrapBlock> data;
    CCardReply reply;
    QXR status;
    // With a wrapping key id, the card gets that id, the key bytes as given and the algorithm
    // byte, 3 + length bytes in all.
    if (wrappingKeyId) {
        data[0] = static_cast<std::uint8_t>(wrappingKeyId >> 8);
        data[1] = static_cast<std::uint8_t>(wrappingKeyId);
        std::memcpy(data.Data() + 2, key, length);
        data[2 + length] = algorithm->cardAlgorithm;
        status = SendCommand(this, {0x80, 0xE8, 0x00, 0x00}, data.Data(), length + 3, &reply);
    } else {
        CSecretBytes<kMaxSessionKeyLength + kWrapBlock> block;
        block[0] = static_cast<std::uint8_t>(length);
        std::memcpy(block.Data() + 1, key, length);
        std::uint32_t blockLength = 1 + length;
        // Length byte, key, then 80 and padding to 8: a 16-byte key fills 17 bytes, padded to 24;
        // a 24-byte key becomes 32, so the algorithm byte plus the block is at most 33 of data's
        // 34 bytes.
        if (blockLength % kWrapBlock) {
            block[blockLength] = 0x80;
            blockLength = (blockLength / kWrapBlock + 1) * kWrapBlock;
        }
        CCardKey keyC;
        status = DeriveDeviceKey(DEVICE_KEY_C, &keyC);
        if (status != QXR_OK) return status;
        data[0] = algorithm->cardAlgorithm;
        // Key C enciphers the block with 3DES into data after the algorithm byte.
        status = SoftSymmEncrypt(STD_ALG_3DES, keyC.Data(), keyC.Size(), block.Data(), blockLength,
                                 data.Data() + 1, nullptr);
        if (status != QXR_OK) return status;
        status = SendCommand(this, {0x80, 0xA0, 0x01, 0x00}, data.Data(), blockLength + 1, &reply);
    }
    // Either way the card answers the new key id first.
    return status == QXR_OK ? ReadKeyId(reply, keyId) : status;
}

QXR CDevice::DestroySessionKey(std::uint16_t keyId) {
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(keyId >> 8),
                                  static_cast<std::uint8_t>(keyId)};
    // Key id, big-endian; the card answers only its status.
    return SendCommand(this, {0x80, 0xA0, 0x80, 0x00}, data, sizeof data, nullptr);
}

QXR CDevice::ExtPubKeyEncrypt(STDALGID algId, const std::uint8_t* publicKey,
                              std::uint8_t* wrappedKey, std::uint32_t* wrappedLength,
                              std::uint32_t* keyLength, std::uint16_t* keyId) {
    if (!publicKey || !keyLength || !keyId || (wrappedKey && !wrappedLength))
        return QXR_INVALID_PARAM;
    const SessionKeyAlgorithm* algorithm = SessionKeyAlgorithmOf(algId);
    if (!algorithm) return QXR_INVALID_PARAM;
    *keyLength = algorithm->keyLength;
    const std::uint32_t sendLength = PublicKeySendLength(publicKey[1]);
    if (sendLength == 0) return QXR_KEY_SIZE_RANGE;
    QXR status = LoadExternalKey(this, 0x80, 0xC6, publicKey, sendLength);
    if (status != QXR_OK) return status;
    CCardReply reply;
    // The card makes a key of the algorithm given and answers its key id, then that key enciphered
    // under the loaded public key.
    status = SendCommand(this, {0x80, 0xC6, 0x81, 0x01}, &algorithm->cardAlgorithm, 1, &reply);
    if (status == QXR_OK) status = ReadKeyId(reply, keyId);
    if (status != QXR_OK) return status;
    // ReadKeyId has proved at least two bytes, so this subtraction cannot wrap.
    const std::uint32_t wrapped = reply.Length() - 2;
    // wrappedKey may be null to ask the size, but the card has already made the key and *keyId is
    // set.
    if (wrappedKey && *wrappedLength < wrapped)
        status = QXR_BUFFER_TOO_SMALL;
    else if (wrappedKey)
        std::memcpy(wrappedKey, reply.Data() + 2, wrapped);
    // The needed length is reported even when the buffer was too small.
    if (wrappedLength) *wrappedLength = wrapped;
    return status;
}
