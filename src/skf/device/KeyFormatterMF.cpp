// The MF's authentication, creation and keys as key formatting makes them.
#include <algorithm>
#include <array>

#include "skf/device/FormatSettings.h"
#include "skf/device/KeyFormatter.h"
#include "softcrypto/SoftCrypto.h"

namespace {

// A challenge is eight bytes, and so is its two-key triple DES cryptogram, one cipher block; both
// sizes shape the two authentication commands.
constexpr std::uint32_t kChallengeLength = 8;
constexpr std::uint32_t kMacLength = 4;
constexpr std::uint32_t kTimeModeDefault = 1;
constexpr std::uint32_t kKeyRecordHeaderLength = 5;
constexpr std::uint32_t kCreateMFCommandCapacity = 128;
constexpr std::uint32_t kBeforeCreateMFReplyCapacity = 1024;

// Sends a command and returns only its status; the reply lands in a local buffer of
// kDefaultReplyCapacity bytes and is dropped.
QXR Send(IDevice* device, const std::uint8_t* command, std::uint32_t length,
         std::uint32_t timeMode = kTimeModeDefault) {
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    return device->SendAPDU(command, length, reply.data(), &replyLength, timeMode);
}

// One record of the MF's key file: 80 D4 01 P2 Lc, five header bytes and the key.
QXR WriteMFKey(IDevice* device, std::uint8_t p2, const std::array<std::uint8_t, 5>& header,
               const std::uint8_t* key, std::uint32_t keyLength) {
    // Room for the five command bytes, the five header bytes and a key of at most 32 bytes, the
    // longest caller's key IsFormatRecordUsable accepts.
    CSecretBytes<5 + kKeyRecordHeaderLength + 32> command;
    // Lc counts the header and the key: a 16-byte key gives 5 + 16 = 21, that is 0x15.
    const std::uint8_t start[] = {0x80, 0xD4, 0x01, p2,
                                  static_cast<std::uint8_t>(kKeyRecordHeaderLength + keyLength)};
    std::uint8_t* at = std::copy(std::begin(start), std::end(start), command.Data());
    at = std::copy(header.begin(), header.end(), at);
    at = std::copy_n(key, keyLength, at);
    // The length sent is what was copied, 10 + keyLength bytes (26 for a 16-byte key), not the
    // buffer's room.
    return Send(device, command.Data(), static_cast<std::uint32_t>(at - command.Data()));
}

// Fills the whole key from the seed with no further input, so only the selector tells the MF keys
// apart.
QXR DeriveMFKey(const CSecretBytes<KDF_SEED_LENGTH>& seed, std::uint32_t selector, CCardKey* key) {
    return DeriveKeyFromSeed(seed.Data(), seed.Size(), nullptr, 0, selector, key->Data(),
                             key->Size(), KDF_MODE_SM3_SM4);
}

}  // namespace

// Each step runs only while the ones before it succeeded, and the first failure is returned; keys
// derived before a failure stay in *keys.
QXR MakeMFKeys(MFKeys* keys) {
    CSecretBytes<KDF_SEED_LENGTH> seed;
    QXR usrv = GetDerivationSeed(seed.Data());
    if (usrv == QXR_OK) usrv = DeriveMFKey(seed, KDF_SELECTOR_DEVICE_KEY, &keys->deviceKeyA);
    if (usrv == QXR_OK) usrv = DeriveMFKey(seed, KDF_SELECTOR_FORMAT_AUTH, &keys->formatAuthKey);
    if (usrv == QXR_OK) usrv = DeriveMFKey(seed, KDF_SELECTOR_PIN, &keys->deviceKeyC);
    CFormatDefaultPin pin;
    if (usrv == QXR_OK) usrv = GetFormatDefaultPin(&pin);
    if (usrv == QXR_OK)
        usrv = MakePINKey(reinterpret_cast<const char*>(pin.Data()), kFormatDefaultPinLength,
                          &keys->pinKey);
    return usrv;
}

// The cryptogram is two-key triple DES of the challenge under the format key; the MAC runs
// triple DES CBC from the challenge over the header with the cryptogram's length, the
// cryptogram and the padding, and keeps the first four bytes of the last block.
QXR ExternalAuth(IDevice* device, const CCardKey& formatAuthKey) {
    std::array<std::uint8_t, kChallengeLength> challenge{};
    QXR usrv = device->GetChallenge(challenge.data(), challenge.size());
    if (usrv != QXR_OK) return usrv;
    // The MAC's input is two triple DES blocks: bytes 0 to 4 are the header with Lc 8, bytes 5 to
    // 12 the cryptogram, and byte 13 gets 0x80 to start the padding.
    CSecretBytes<16> maced;
    const std::uint8_t header[] = {0x00, 0x82, 0x00, 0x01, kChallengeLength};
    std::copy(std::begin(header), std::end(header), maced.Data());
    std::uint8_t* cryptogram = maced.Data() + sizeof header;
    usrv = SoftSymmEncrypt(STD_ALG_3DES_112, formatAuthKey.Data(), formatAuthKey.Size(),
                           challenge.data(), kChallengeLength, cryptogram, nullptr);
    if (usrv != QXR_OK) return usrv;
    maced[sizeof header + kChallengeLength] = 0x80;
    CSecretBytes<16> chained;
    std::array<std::uint8_t, kChallengeLength> iv = challenge;
    // Chaining from the challenge over 16 bytes gives two output blocks; the MAC is the first four
    // bytes of the second one, at offset 8.
    usrv = SoftSymmEncrypt(STD_ALG_3DES_112, formatAuthKey.Data(), formatAuthKey.Size(),
                           maced.Data(), maced.Size(), chained.Data(), iv.data());
    if (usrv != QXR_OK) return usrv;

    CSecretBytes<5 + kChallengeLength + kMacLength> command;
    // Lc 12 covers the 8-byte cryptogram and the 4-byte MAC, so the command is 17 bytes.
    const std::uint8_t start[] = {0x00, 0x82, 0x00, 0x01, kChallengeLength + kMacLength};
    std::uint8_t* at = std::copy(std::begin(start), std::end(start), command.Data());
    at = std::copy_n(cryptogram, kChallengeLength, at);
    std::copy_n(chained.Data() + kChallengeLength, kMacLength, at);
    return Send(device, command.Data(), command.Size());
}

QXR ExternalAuthToClear(IDevice* device, const CCardKey& formatAuthKey) {
    std::array<std::uint8_t, kChallengeLength> challenge{};
    QXR usrv = device->GetChallenge(challenge.data(), challenge.size());
    if (usrv != QXR_OK) return usrv;
    // This command is 21 bytes with Lc 16: the cryptogram fills bytes 5 to 12, and the eight bytes
    // after it are not written here and go out as the zero bytes.
    CSecretBytes<5 + 2 * kChallengeLength> command;
    const std::uint8_t header[] = {0x00, 0x82, 0x00, 0x01, 2 * kChallengeLength};
    std::copy(std::begin(header), std::end(header), command.Data());
    usrv = SoftSymmEncrypt(STD_ALG_3DES_112, formatAuthKey.Data(), formatAuthKey.Size(),
                           challenge.data(), kChallengeLength, command.Data() + sizeof header,
                           nullptr);
    if (usrv != QXR_OK) return usrv;
    return Send(device, command.Data(), command.Size());
}

QXR CreateMF(IDevice* device) {
    // A command sent before the creation: 80 2A 00 00 with Lc 8 and eight 0xFF bytes, 13 bytes in
    // all.
    std::array<std::uint8_t, 13> before = {0x80, 0x2A, 0x00, 0x00, 0x08};
    std::fill(before.begin() + 5, before.end(), 0xFF);
    std::array<std::uint8_t, kBeforeCreateMFReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR beforeStatus = device->SendAPDU(before.data(), before.size(), reply.data(),
                                              &replyLength, kTimeModeDefault);
    ICommandBuilder* builder = device->GetCommandBuilder();
    // A missing builder is reported ahead of the first command's status, which is only checked
    // after this test.
    if (!builder) return QXR_INVALID_HANDLE;
    if (beforeStatus != QXR_OK) return beforeStatus;
    std::uint8_t command[kCreateMFCommandCapacity];
    // The builder writes the creation command into the 128 bytes of room and sets length to the
    // command's size.
    std::uint32_t length = sizeof command;
    const QXR usrv = builder->CreateMF(command, &length, 0x01, 0xF1, 0xF1);
    if (usrv != QXR_OK) return usrv;
    return Send(device, command, length, kTimeModeCreateDF);
}

QXR LoadMFKeys(IDevice* device, const MFKeys& keys, const std::uint8_t* record) {
    const std::uint32_t retryCount = FormatRecordU32(record, kFormatRetryCountOffset);
    const std::uint32_t authKeyLength = FormatRecordU32(record, kFormatAuthKeyLengthOffset);
    const std::uint8_t* authKey = record + kFormatAuthKeyOffset;
    // The retry count takes the high nibble and 3 the low one: a count of 10 gives 0xA3.
    const auto retries = static_cast<std::uint8_t>(retryCount << 4 | 0x03);
    // The six records go in a fixed order, each written only if the ones before succeeded; the PIN
    // digest is written twice, under the F7 and F8 headers, and the caller's key is written with
    // its own length and retries byte.
    QXR usrv = WriteMFKey(device, 0x00, {0xF9, 0xF0, 0x16, 0xFF, 0x12}, keys.deviceKeyA.Data(),
                          keys.deviceKeyA.Size());
    if (usrv == QXR_OK)
        usrv = WriteMFKey(device, 0x01, {0xF9, 0xF0, 0x32, 0xAA, 0x13}, keys.formatAuthKey.Data(),
                          keys.formatAuthKey.Size());
    if (usrv == QXR_OK)
        usrv = WriteMFKey(device, 0x01, {0xF7, 0xF0, 0x22, 0x00, 0x10}, keys.pinKey.Data(),
                          keys.pinKey.Size());
    if (usrv == QXR_OK)
        usrv = WriteMFKey(device, 0x01, {0xF8, 0xF0, 0x22, 0x00, 0x10}, keys.pinKey.Data(),
                          keys.pinKey.Size());
    if (usrv == QXR_OK)
        usrv = WriteMFKey(device, 0x00, {0x3F, 0xF0, 0x32, 0xFF, retries}, authKey, authKeyLength);
    if (usrv == QXR_OK)
        usrv = WriteMFKey(device, 0x00, {0xF6, 0xF0, 0x32, 0x00, 0x10}, keys.deviceKeyC.Data(),
                          keys.deviceKeyC.Size());
    return usrv;
}
