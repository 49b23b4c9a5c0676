/*
 * Reads the formatting access identifier and the default PIN from a machine registry key, checking
 * the shape of each. A missing value gives the built-in one. Any other registry failure, a wrong
 * type, or a wrong size or form gives an error and leaves the output unwritten. The raw registry
 * bytes, and the PIN text made from them, are zeroed before return whatever the outcome.
 */
#include "skf/device/FormatSettings.h"

#include <algorithm>
#include <string>

#include "platform/Registry.h"
#include "platform/SecureMemory.h"

namespace {

// The built-in identifier is made at run time from two halves, so that it stands nowhere
// in the library as it is.
constexpr std::uint8_t kAccessIdMask[kFormatAccessIdLength] = {
    0x5A, 0xC3, 0x17, 0x8E, 0x21, 0xF4, 0x6B, 0x90, 0x3D, 0xA8, 0x4C, 0xE7, 0x12, 0x79, 0xB5, 0x0F};
constexpr std::uint8_t kAccessIdMasked[kFormatAccessIdLength] = {
    0x0B, 0x88, 0x51, 0xC7, 0x7E, 0xB2, 0x24, 0xC2, 0x70, 0xE1, 0x1A, 0xA2, 0x4D, 0x3A, 0xE7, 0x5A};
constexpr char kBuiltInDefaultPin[kFormatDefaultPinLength + 1] = "64071893";

// The value's bytes, or ERROR_FILE_NOT_FOUND when it is not set.
long QueryFormatValue(const char* name, RegValue* value) {
    // A failing Open's status is returned as the query's status, so callers treat it as a missing
    // value only when it is ERROR_FILE_NOT_FOUND.
    CRegKey key;
    const long status = CRegKey::Open(RegHive::LocalMachine, kFormatRegistryKey, &key);
    return status == ERROR_SUCCESS ? key.QueryValue(name, value) : status;
}

bool IsPinText(const std::string& text) {
    // Exactly kFormatDefaultPinLength ASCII digits: 8 digits pass, while 7 digits or a letter
    // among 8 characters fail.
    return text.size() == kFormatDefaultPinLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

QXR GetFormatAccessId(CFormatAccessId* id) {
    if (!id) return QXR_INVALID_PARAM;
    RegValue value;
    const long status = QueryFormatValue(kFormatAccessIdValue, &value);
    if (status == ERROR_FILE_NOT_FOUND) {
        // Each byte of the built-in identifier is the XOR of the same byte in the two tables.
        for (std::uint32_t i = 0; i < kFormatAccessIdLength; ++i)
            (*id)[i] = kAccessIdMask[i] ^ kAccessIdMasked[i];
        return QXR_OK;
    }
    if (status != ERROR_SUCCESS) return QXR_FAILED;
    // The value must be binary and exactly 16 bytes long; a 15- or 17-byte value is
    // QXR_INVALID_DATA and is neither cut nor padded.
    const bool valid = value.type == REG_BINARY && value.data.size() == id->Size();
    if (valid) std::copy(value.data.begin(), value.data.end(), id->Data());
    SecureZeroMemory(value.data.data(), value.data.size());
    return valid ? QXR_OK : QXR_INVALID_DATA;
}

QXR GetFormatDefaultPin(CFormatDefaultPin* pin) {
    if (!pin) return QXR_INVALID_PARAM;
    RegValue value;
    const long status = QueryFormatValue(kFormatDefaultPinValue, &value);
    if (status == ERROR_FILE_NOT_FOUND) {
        // copy_n copies pin->Size() characters, which are the digits plus the built-in string's
        // terminator.
        std::copy_n(kBuiltInDefaultPin, pin->Size(), pin->Data());
        return QXR_OK;
    }
    if (status != ERROR_SUCCESS) return QXR_FAILED;
    std::string text;
    const bool valid = value.AsString(&text) && IsPinText(text);
    // The digits fill the front of the buffer and the last byte gets the terminator, the same
    // layout as the built-in copy.
    if (valid) {
        std::copy(text.begin(), text.end(), pin->Data());
        (*pin)[kFormatDefaultPinLength] = 0;
    }
    // Both the converted text and the raw bytes are wiped, whether the value was valid or not.
    SecureZeroMemory(text.data(), text.size());
    SecureZeroMemory(value.data.data(), value.data.size());
    return valid ? QXR_OK : QXR_INVALID_DATA;
}
