// The keys the device layer shares with the card: PIN keys, the three device keys
// derived from the library's seed, and the keys of an application's auxiliary records.
// None is stored; each is computed when needed into a buffer that wipes itself.
#pragma once

#include <cstdint>

#include "device/SecretBytes.h"
#include "platform/StatusCode.h"
#include "softcrypto/KeyDerivation.h"

inline constexpr std::uint32_t kCardKeyLength = 16;
using CCardKey = CSecretBytes<kCardKeyLength>;

// Device key A keys the device-authentication key change and is written into every new
// application; B enciphers protected keys; C keys secure messaging.
enum DeviceKeyPurpose : std::uint32_t {
    DEVICE_KEY_A = KDF_SELECTOR_DEVICE_KEY,
    DEVICE_KEY_B = KDF_SELECTOR_PROTECTED_KEY,
    DEVICE_KEY_C = KDF_SELECTOR_PIN,
};

// The first 16 bytes of the SHA-1 digest of the PIN text (length bytes, no terminator).
QXR MakePINKey(const char* pin, std::uint32_t length, CCardKey* key);

// length bytes (8 to 16) of a device key, derived from the seed the machine uses.
QXR DeriveDeviceKey(DeviceKeyPurpose purpose, std::uint8_t* key, std::uint32_t length);
inline QXR DeriveDeviceKey(DeviceKeyPurpose purpose, CCardKey* key) {
    return DeriveDeviceKey(purpose, key->Data(), kCardKeyLength);
}

// The four auxiliary keys a new application receives, in the order of their records
// (user 30, user 31, SO 30, SO 31). All zero unless the machine's registry sets them:
// 64 bytes of binary value "ApplicationKeys" beside the seed of the key derivation. A set
// value of another type or length is QXR_INVALID_DATA, an unreadable registry QXR_FAILED.
inline constexpr std::uint32_t kApplicationKeyCount = 4;
inline constexpr const char* kApplicationKeysRegistryValue = "ApplicationKeys";
using CApplicationKeys = CSecretBytes<kApplicationKeyCount * kCardKeyLength>;
QXR GetApplicationKeys(CApplicationKeys* keys);
