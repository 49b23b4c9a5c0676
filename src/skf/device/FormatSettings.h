// The two secrets of key formatting, kept as settings of the machine under
// HKEY_LOCAL_MACHINE\SOFTWARE\Tavrimon\QXK40652\GM: the access identifier a caller of
// SKFI_Func presents (binary value "FormatAccessId", 16 bytes) and the default PIN whose
// digest formatting writes into two MF key records (string value "FormatDefaultPin",
// 8 decimal digits). Unset, each takes the library's built-in value; a value of another
// type or form is QXR_INVALID_DATA and an unreadable registry QXR_FAILED, never a quiet
// fall-back to the built-in value.
#pragma once

#include <cstdint>

#include "device/Device.h"
#include "platform/StatusCode.h"

inline constexpr const char* kFormatRegistryKey = "SOFTWARE\\Tavrimon\\QXK40652\\GM";
inline constexpr const char* kFormatAccessIdValue = "FormatAccessId";
inline constexpr const char* kFormatDefaultPinValue = "FormatDefaultPin";

inline constexpr std::uint32_t kFormatAccessIdLength = 16;
inline constexpr std::uint32_t kFormatDefaultPinLength = 8;

using CFormatAccessId = CSecretBytes<kFormatAccessIdLength>;
// The PIN's digits and a terminator.
using CFormatDefaultPin = CSecretBytes<kFormatDefaultPinLength + 1>;

QXR GetFormatAccessId(CFormatAccessId* id);
QXR GetFormatDefaultPin(CFormatDefaultPin* pin);
