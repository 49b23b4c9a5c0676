// Key formatting: wipes the key's file system and lays out a fresh MF with its key file and
// keys, an empty application directory and the format record the caller hands in.
#pragma once

#include <cstdint>

#include "device/Device.h"
#include "platform/StatusCode.h"

// The caller's format record: 168 bytes, written to the MF file 0x0001 without the device
// authentication key (offsets 44 to 83) and the bytes from 152 on.
inline constexpr std::uint32_t kFormatRecordSize = 168;
inline constexpr std::uint32_t kFormatRetryCountOffset = 44;     // u32, 0 to 15
inline constexpr std::uint32_t kFormatAuthKeyLengthOffset = 48;  // u32, 1 to 32
inline constexpr std::uint32_t kFormatAuthKeyOffset = 52;
inline constexpr std::uint32_t kFormatAuthKeyCapacity = 32;
inline constexpr std::uint32_t kFormatLabelOffset = 84;
inline constexpr std::uint32_t kFormatLabelCapacity = 33;   // with the terminator
inline constexpr std::uint32_t kFormatAppSizeOffset = 148;  // in: divisor; out: application size

// The record's 32-bit numbers are little-endian.
inline std::uint32_t FormatRecordU32(const std::uint8_t* record, std::uint32_t offset) {
    const std::uint8_t* bytes = record + offset;
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Whether the record can be formatted with: it asks for no classic application, its device
// authentication key has a retry count the key record can hold and a length of 1 to 32
// bytes, its label of 1 to 32 characters is terminated and its divisor is at least 1.
bool IsFormatRecordUsable(const std::uint8_t* record);

// The MF keys formatting writes, derived and digested before any command goes to the key, so
// that a seed or default PIN setting that cannot be used changes nothing.
struct MFKeys {
    CCardKey deviceKeyA;     // secure key changes
    CCardKey formatAuthKey;  // the authentication that unlocks the erase
    CCardKey pinKey;         // the default PIN's digest
    CCardKey deviceKeyC;     // secure messaging
};
QXR MakeMFKeys(MFKeys* keys);

// Formats the key with a record IsFormatRecordUsable accepts and the MF keys; the
// application size it computed is written back at kFormatAppSizeOffset. Failures of the
// erase are passed over (a key that was never formatted refuses it); from the MF's creation
// on the first failure ends the formatting, leaving a partly formatted key, and the key's
// records leave every process's caches.
QXR FormatKey(IDevice* device, std::uint8_t* record, const MFKeys& keys);

// The steps of the formatting.
// Authenticates to the MF with its cryptogram under the format key, followed by eight zero
// bytes: before the first erase, whatever DF is current.
QXR ExternalAuthToClear(IDevice* device, const CCardKey& formatAuthKey);
// Authenticates to the MF with its cryptogram and MAC under the format key.
QXR ExternalAuth(IDevice* device, const CCardKey& formatAuthKey);
// Makes the MF of a key that has none; card status 6A 89 when it exists.
QXR CreateMF(IDevice* device);
// Writes the six MF key records into the MF's key file.
QXR LoadMFKeys(IDevice* device, const MFKeys& keys, const std::uint8_t* record);
// Takes the key's records out of the shared record caches and file caches of the user.
void ClearDeviceShareMem(const char* serial, std::uint32_t serialLength);
