// Secure messaging: the MAC, the device-authentication commands, protected key writes and
// the enciphered block transfers of files. Keys come from DeviceKeys; challenges from the
// card.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/ApduWriter.h"
#include "device/CardDevice.h"
#include "device/SecureAnswer.h"
#include "platform/Log.h"
#include "softcrypto/SoftCrypto.h"

namespace {

// Data of one secure block: its length byte, padding and MAC still fit a short Lc.
constexpr std::uint32_t kMaxSecureBlockData = 240;
// With its five header bytes, a command of the largest DevAuth data is 128 bytes.
constexpr std::uint32_t kMaxDevAuthData = 123;
// Fits the one-byte Lc of the plain key change on an older COS.
constexpr std::uint32_t kMaxDevAuthKeyLength = 240;
constexpr std::uint32_t kMaxProtectedKeyLength = 16;
constexpr std::uint32_t kDevAuthReplyCapacity = 64;
constexpr std::uint32_t kDevAuthKeyReplyCapacity = 16;

}  // namespace

// Thin wrapper, so the MAC computation is reached through the device's own methods.
QXR CDevice::_CalculateMAC(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength,
                           const std::uint8_t* data, std::uint32_t length, const std::uint8_t* iv,
                           std::uint8_t* mac) {
    return CalculateSecureMac(algId, key, keyLength, data, length, iv, mac);
}

QXR CDevice::_AppendMAC(STDALGID algId, const CCardKey& key, const CommandChallenge& challenge,
                        std::uint8_t* command, std::uint32_t* length, std::uint32_t from) {
    // The MAC covers command[from, *length) with the card's challenge as IV, and is written right
    // after the command, so the buffer needs kSecureMacLength spare bytes.
    QXR status = _CalculateMAC(algId, key.Data(), key.Size(), command + from, *length - from,
                               challenge.data(), command + *length);
    if (status == QXR_OK) *length += kSecureMacLength;
    return status;
}

QXR CDevice::ChangeDevAuthKey(const std::uint8_t* key, std::uint32_t length) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!key || length == 0) return QXR_INVALID_PARAM;
    // An older COS takes the new key in plain under 80 D4 3F 00; a new COS takes it enciphered and
    // MACed.
    if (!IsNewCOS()) {
        if (length > kMaxDevAuthKeyLength) return QXR_INVALID_PARAM;
        CSecretBytes<5 + kMaxDevAuthKeyLength> command;
        std::uint32_t commandLength = 0;
        CApduWriter(command.Data(), command.Size())
            .Bytes("\x80\xD4\x3F\x00", 4)
            .Byte(static_cast<std::uint8_t>(length))
            .Bytes(key, length)
            .Finish(&commandLength);
        return _SendCommand(command.Data(), commandLength, kDevAuthKeyReplyCapacity);
    }
    // On a new COS the key must be exactly one card key long, since it is enciphered as one block
    // with no length byte or padding.
    if (length != kCardKeyLength) return QXR_INVALID_PARAM;
    CCardKey keyA;
    QXR status = DeriveDeviceKey(DEVICE_KEY_A, &keyA);
    if (status != QXR_OK) return status;
    CommandChallenge challenge;
    // The challenge is fetched before the command is built; it is the IV of the MAC appended
    // below.
    status = _GetCommandChallenge(&challenge);
    if (status != QXR_OK) return status;
    std::uint8_t enciphered[kCardKeyLength];
    // SM4 under device key A, the same key that MACs the command.
    status = SoftSymmEncrypt(STD_ALG_SM4, keyA.Data(), keyA.Size(), key, kCardKeyLength, enciphered,
                             nullptr);
    if (status != QXR_OK) return status;
    std::uint8_t command[32];
    std::uint32_t commandLength = 0;
    CApduWriter(command, sizeof(command))
        .Bytes("\x84\x12\x01\x02\x1B", 5)
        .Bytes("\x84\x12\x01\x02\x00\x00\x14", 7)
        .Bytes(enciphered, sizeof(enciphered))
        .Finish(&commandLength);
    // from is 5, so the MAC leaves out the first five header bytes and covers the rest of the
    // command with the enciphered key.
    status = _AppendMAC(STD_ALG_SM4, keyA, challenge, command, &commandLength, 5);
    if (status != QXR_OK) return status;
    return _SendCommand(command, commandLength, kDevAuthKeyReplyCapacity);
}

QXR CDevice::DevAuth(const std::uint8_t* data, std::uint32_t length) {
    // At most 123 data bytes, so the whole command fits the 128-byte buffer and a one-byte Lc.
    if (!data || length == 0 || length > kMaxDevAuthData) return QXR_INVALID_PARAM;
    std::uint8_t command[5 + kMaxDevAuthData];
    std::uint32_t commandLength = 0;
    CApduWriter(command, sizeof(command))
        .Bytes("\x80\x82\x00\x00", 4)
        .Byte(static_cast<std::uint8_t>(length))
        .Bytes(data, length)
        .Finish(&commandLength);
    return _SendCommand(command, commandLength, kDevAuthReplyCapacity);
}

QXR CDevice::WriteProtectedKey(STDALGID algId, const std::uint8_t* key, std::uint32_t length) {
    if (!key || length == 0 || length > kMaxProtectedKeyLength) return QXR_INVALID_PARAM;
    // Single DES is keyed with the first half of what the other ciphers use.
    const std::uint32_t keyBLength = algId == STD_ALG_DES ? 8 : kCardKeyLength;
    CCardKey keyB;
    QXR status = DeriveDeviceKey(DEVICE_KEY_B, keyB.Data(), keyBLength);
    if (status != QXR_OK) return status;
    std::uint8_t enciphered[kMaxProtectedKeyLength];
    // The enciphered key is sent with Lc equal to the plain key length.
    status = SoftSymmEncrypt(algId, keyB.Data(), keyBLength, key, length, enciphered, nullptr);
    if (status != QXR_OK) return status;
    std::uint8_t command[5 + kMaxProtectedKeyLength];
    std::uint32_t commandLength = 0;
    CApduWriter(command, sizeof(command))
        .Bytes("\x80\xD4\x3C\x00", 4)
        .Byte(static_cast<std::uint8_t>(length))
        .Bytes(enciphered, length)
        .Finish(&commandLength);
    return _SendCommand(command, commandLength);
}

// The block: its length byte, the data and, unless that fills whole DES blocks, 80 00..
QXR CDevice::_SecureWriteBlock(std::uint32_t offset, const std::uint8_t* data,
                               std::uint32_t length) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    // 240 bytes of data, plus the length byte and padding to a whole block, plus the MAC, still
    // fit a short Lc.
    if (length > kMaxSecureBlockData) return QXR_INVALID_PARAM;
    CommandChallenge challenge;
    QXR status = _GetCommandChallenge(&challenge);
    if (status != QXR_OK) return status;
    CCardKey keyC;
    status = DeriveDeviceKey(DEVICE_KEY_C, &keyC);
    if (status != QXR_OK) return status;
    CSecretBytes<kMaxSecureBlockCipher> block;
    block[0] = static_cast<std::uint8_t>(length);
    std::copy_n(data, length, block.Data() + 1);
    std::uint32_t blockLength = 1 + length;
    // Padding is 80 and then up to the next whole unit: with 8-byte DES blocks, 10 data bytes give
    // 11 block bytes, padded to 16, and 7 data bytes give exactly 8, which is left without
    // padding.
    if (blockLength % kSecureBlockUnit) {
        block[blockLength] = 0x80;
        blockLength = (blockLength / kSecureBlockUnit + 1) * kSecureBlockUnit;
    }
    std::uint8_t command[5 + kMaxSecureBlockCipher + kSecureMacLength];
    // Lc is first the enciphered block length, and the MAC is computed over this header as it
    // stands.
    const std::uint8_t header[] = {0x04, 0xD6, static_cast<std::uint8_t>(offset >> 8),
                                   static_cast<std::uint8_t>(offset),
                                   static_cast<std::uint8_t>(blockLength)};
    std::memcpy(command, header, sizeof(header));
    // The block is enciphered with 3DES under key C straight into the command after the header.
    status = SoftSymmEncrypt(STD_ALG_3DES_112, keyC.Data(), keyC.Size(), block.Data(), blockLength,
                             command + sizeof(header), nullptr);
    if (status != QXR_OK) return status;
    std::uint32_t commandLength = sizeof(header) + blockLength;
    status = _AppendMAC(STD_ALG_3DES_112, keyC, challenge, command, &commandLength, 0);
    if (status != QXR_OK) return status;
    // Lc is raised to count the MAC only after the MAC was computed, so the MAC covers the header
    // with the shorter Lc.
    command[4] = static_cast<std::uint8_t>(command[4] + kSecureMacLength);
    return _SendCommand(command, commandLength);
}

// The card answers the data enciphered in whole DES blocks and a MAC over them; bytes
// beyond those asked for are padding and dropped.
QXR CDevice::_SecureReadBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t* length) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    // *length gives the count asked and is set to 0 at once, so any failure leaves 0.
    const std::uint32_t asked = *length;
    *length = 0;
    if (asked == 0 || asked > kMaxSecureBlockData) return QXR_INVALID_PARAM;
    CommandChallenge challenge;
    QXR status = _GetCommandChallenge(&challenge);
    if (status != QXR_OK) return status;
    const std::uint8_t command[] = {0x04, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                    static_cast<std::uint8_t>(offset),
                                    static_cast<std::uint8_t>(asked)};
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    // Le is the count asked; the card's answer also holds padding and the MAC, so the reply buffer
    // has the default capacity, not the asked size.
    status = SendAPDU(command, sizeof(command), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    CCardKey keyC;
    status = DeriveDeviceKey(DEVICE_KEY_C, &keyC);
    if (status != QXR_OK) return status;
    // The reply, key C, the challenge and the asked count go to OpenSecureReadAnswer, which fills
    // out and *length.
    return OpenSecureReadAnswer(keyC.Data(), challenge.data(), reply.data(), replyLength, asked,
                                out, length);
}
