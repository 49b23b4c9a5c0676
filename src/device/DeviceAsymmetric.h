// What the asymmetric operations share: key selection and the two ways long data travel.
#pragma once

#include <cstdint>

#include "device/DeviceCommand.h"

inline constexpr std::uint32_t kRSABlock1024 = 128;
inline constexpr std::uint32_t kRSABlock2048 = 256;
inline constexpr std::uint32_t kMaxSM2DataLength = 256;
inline constexpr std::uint32_t kSM2PointLength = 64;
inline constexpr std::uint32_t kSM2SignatureLength = 64;
inline constexpr std::uint32_t kSM2KeyFormLength = 68;  // 'x' 20 X 'y' 20 Y

constexpr bool IsRSABlockLength(std::uint32_t length) {
    return length == kRSABlock1024 || length == kRSABlock2048;
}

// Chooses a key file with CLA INS P1 P2 02 fid; 69 85 (no such key) is QXR_KEY_NOT_FOUND.
QXR SelectKeyFile(IDevice* device, CommandHead head, std::uint16_t fileId);

// Loads a key the caller passes in: CLA INS 80 00 / 80 01 / 80 02 in 128-byte pieces.
QXR LoadExternalKey(IDevice* device, std::uint8_t cla, std::uint8_t ins, const std::uint8_t* key,
                    std::uint32_t length);

// An RSA block of 128 or 256 bytes in two commands: the first 128 bytes with the first
// P1 P2, the rest (nothing or the second half) with the last; the reply is the last one's,
// and *closingFailed tells whether a failure was its.
QXR SendRSABlock(IDevice* device, std::uint8_t cla, std::uint8_t ins, std::uint16_t first,
                 std::uint16_t last, const std::uint8_t* block, std::uint32_t length,
                 CCardReply* reply, bool* closingFailed = nullptr);

// Whether a public-key result holds the expected data behind the 11 bytes of the least
// PKCS#1 padding: QXR_OK or QXR_DATA_MISMATCH.
QXR CheckRecoveredData(const CCardReply& reply, const std::uint8_t* expected,
                       std::uint32_t expectedLength);

// The SM2 signature check of the card: 80 E6 80 00 with the key form, hash and signature.
QXR VerifySM2(IDevice* device, const std::uint8_t* keyForm, const std::uint8_t* hash,
              std::uint32_t hashLength, const std::uint8_t* signature,
              std::uint32_t signatureLength);
