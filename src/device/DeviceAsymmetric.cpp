/*
 * Helpers that the asymmetric operations build their card commands with, each going through
 * SendCommand or SendChain. They choose a key file by its two-byte identifier, load an outside key
 * as a chain, send an RSA block as two commands, check data recovered by a public-key operation,
 * and send the SM2 check. None keeps state between calls, and the caller supplies the device and,
 * where commands differ, the CLA and INS.
 */
#include "device/DeviceAsymmetric.h"

#include <cstring>

namespace {

constexpr std::uint32_t kLeastPaddingLength = 11;

}  // namespace

QXR SelectKeyFile(IDevice* device, CommandHead head, std::uint16_t fileId) {
    // Big-endian order: fileId 0x3F01 goes out as 3F 01.
    const std::uint8_t id[2] = {static_cast<std::uint8_t>(fileId >> 8),
                                static_cast<std::uint8_t>(fileId)};
    const QXR status = SendCommand(device, head, id, sizeof id, nullptr);
    // Only 69 85 is renamed; every other status, success or failure, passes through unchanged.
    return status == QXR_SW_CONDITIONS_NOT_SATISFIED ? QXR_KEY_NOT_FOUND : status;
}

QXR LoadExternalKey(IDevice* device, std::uint8_t cla, std::uint8_t ins, const std::uint8_t* key,
                    std::uint32_t length) {
    if (!key || length == 0) return QXR_INVALID_PARAM;
    // These are the P1 P2 of the first, next and last commands: a 300-byte key goes as 128 bytes
    // under 80 00, 128 under 80 01, then 44 under 80 02.
    return SendChain(device, {cla, ins, 0x8000, 0x8001, 0x8002}, key, length, nullptr);
}

QXR SendRSABlock(IDevice* device, std::uint8_t cla, std::uint8_t ins, std::uint16_t first,
                 std::uint16_t last, const std::uint8_t* block, std::uint32_t length,
                 CCardReply* reply, bool* closingFailed) {
    if (closingFailed) *closingFailed = false;
    // The length is checked before anything is sent, so the first command always has a full 128
    // bytes to read.
    if (!block || !IsRSABlockLength(length)) return QXR_INVALID_PARAM;
    auto head = [&](std::uint16_t p1p2) {
        return CommandHead{cla, ins, static_cast<std::uint8_t>(p1p2 >> 8),
                           static_cast<std::uint8_t>(p1p2)};
    };
    QXR status = SendCommand(device, head(first), block, kRSABlock1024, nullptr);
    if (status != QXR_OK) return status;
    // For a 128-byte block the closing command carries no data (null pointer, length 0); for 256
    // it carries bytes 128 to 255.
    status =
        SendCommand(device, head(last), length > kRSABlock1024 ? block + kRSABlock1024 : nullptr,
                    length - kRSABlock1024, reply);
    // This is reached only when the first command succeeded, so false together with a failure
    // status means the opening command failed.
    if (closingFailed) *closingFailed = status != QXR_OK;
    return status;
}

QXR CheckRecoveredData(const CCardReply& reply, const std::uint8_t* expected,
                       std::uint32_t expectedLength) {
    // The subtraction is evaluated only when Length is at least 11, so it cannot wrap; a 128-byte
    // reply allows up to 117 expected bytes, compared from offset 11.
    if (reply.Length() < kLeastPaddingLength ||
        expectedLength > reply.Length() - kLeastPaddingLength ||
        std::memcmp(reply.Data() + kLeastPaddingLength, expected, expectedLength) != 0)
        return QXR_DATA_MISMATCH;
    return QXR_OK;
}

QXR VerifySM2(IDevice* device, const std::uint8_t* keyForm, const std::uint8_t* hash,
              std::uint32_t hashLength, const std::uint8_t* signature,
              std::uint32_t signatureLength) {
    std::uint8_t data[kMaxShortDataLength];
    // A 68-byte key form with a 32-byte hash and a 64-byte signature gives 164 bytes, within the
    // 255 of one command.
    const std::uint32_t length = kSM2KeyFormLength + hashLength + signatureLength;
    if (length > sizeof data) return QXR_INVALID_PARAM;
    // The data go as key form, hash, signature; keyForm must point at kSM2KeyFormLength bytes.
    std::memcpy(data, keyForm, kSM2KeyFormLength);
    std::memcpy(data + kSM2KeyFormLength, hash, hashLength);
    std::memcpy(data + kSM2KeyFormLength + hashLength, signature, signatureLength);
    return SendCommand(device, {0x80, 0xE6, 0x80, 0x00}, data, length, nullptr);
}
