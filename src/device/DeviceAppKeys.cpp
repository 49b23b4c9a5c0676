// The key records written into a new application: device keys A and C, the PIN keys with
// their try counters, the SO's unblock key and the four auxiliary keys.
#include <cstring>

#include "device/ApduWriter.h"
#include "device/CardDevice.h"
#include "platform/Log.h"

namespace {

constexpr std::uint32_t kMaxTries = 15;
constexpr std::uint8_t kSlotUser = 0x00;
constexpr std::uint8_t kSlotSO = 0x01;

// Maximum and remaining tries, one nibble each.
std::uint8_t TriesByte(std::uint32_t maximum, std::uint32_t remaining) {
    return static_cast<std::uint8_t>(maximum << 4 | remaining);
}

}  // namespace

QXR CDevice::_CheckAppKeyArguments(const char* soPin, std::uint32_t soTries, const char* userPin,
                                   std::uint32_t userTries) {
    if (!soPin || !userPin) return QXR_INVALID_PARAM;
    if (soTries == 0 || soTries > kMaxTries || userTries == 0 || userTries > kMaxTries)
        return QXR_INVALID_PARAM;
    return QXR_OK;
}

QXR CDevice::_LoadSafeAppKeys(const char* soPin, std::uint32_t soLength, const char* userPin,
                              std::uint32_t userLength, std::uint32_t soTries,
                              std::uint32_t userTries) {
    QXR status = _CheckAppKeyArguments(soPin, soTries, userPin, userTries);
    if (status != QXR_OK) return status;
    CCardKey keyA, keyC, soKey, userKey;
    CApplicationKeys auxiliary;
    status = DeriveDeviceKey(DEVICE_KEY_A, &keyA);
    if (status == QXR_OK) status = DeriveDeviceKey(DEVICE_KEY_C, &keyC);
    if (status == QXR_OK) status = MakePINKey(soPin, soLength, &soKey);
    if (status == QXR_OK) status = MakePINKey(userPin, userLength, &userKey);
    if (status == QXR_OK) status = GetApplicationKeys(&auxiliary);
    if (status != QXR_OK) return status;

    // A user PIN of fewer than 2 characters starts without tries: it must be changed by
    // an unblock before it can be used.
    const std::uint8_t soTriesByte = TriesByte(soTries, soTries);
    const std::uint8_t userTriesByte = TriesByte(userTries, userLength < 2 ? 0 : userTries);
    const AppKeyRecord records[] = {
        {kSlotUser, 0x39, {0xF0, 0x22, 0xFF, 0x12}, keyA.Data()},
        {kSlotSO, 0x3A, {0xF0, 0x55, soTriesByte, 0x15}, soKey.Data()},
        {kSlotSO, 0x3B, {0xF0, 0x55, 0x00, 0x05}, soKey.Data()},
        {kSlotUser, 0x3B, {0xF0, 0x54, 0xFF, 0x10}, userKey.Data()},
        {kSlotUser, 0x36, {0xF0, 0x22, 0xFF, 0x10}, keyC.Data()},
        {kSlotUser, 0x38, {0x33, 0x33, 0xFF, 0x10}, soKey.Data()},
        {kSlotUser, 0x30, {0x44, 0x44, 0x00, 0x60}, auxiliary.Data()},
        {kSlotUser, 0x31, {0x44, 0x44, 0x00, 0x60}, auxiliary.Data() + kCardKeyLength},
        {kSlotSO, 0x30, {0x44, 0x44, 0x00, 0x60}, auxiliary.Data() + 2 * kCardKeyLength},
        {kSlotSO, 0x31, {0x44, 0x44, 0x00, 0x60}, auxiliary.Data() + 3 * kCardKeyLength},
        // Last: the application is whole once its user PIN answers.
        {kSlotUser, 0x3A, {0xF0, 0x54, userTriesByte, 0x14}, userKey.Data()},
    };
    for (const AppKeyRecord& record : records) {
        status = _WriteKey(record);
        if (status != QXR_OK) return status;
    }
    return QXR_OK;
}

QXR CDevice::_WriteKey(const AppKeyRecord& record) {
    CSecretBytes<5 + 5 + kCardKeyLength> command;
    std::uint32_t length = 0;
    CApduWriter(command.Data(), command.Size())
        .Bytes("\x80\xD4\x01", 3)
        .Byte(record.slot)
        .Byte(5 + kCardKeyLength)
        .Byte(record.keyType)
        .Bytes(record.parameters, sizeof(record.parameters))
        .Bytes(record.key, kCardKeyLength)
        .Finish(&length);
    const QXR status = _SendCommand(command.Data(), length);
    if (status != QXR_OK)
        QXLOG_ERR("_WriteKey[ID:0x%02x, KeyType:0x%02x. KeyLen:%d] failed. rv = 0x%08x",
                  record.slot, record.keyType, kCardKeyLength, status);
    return status;
}
