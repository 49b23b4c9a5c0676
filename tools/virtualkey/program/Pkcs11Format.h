// Formats a virtual key as a formatting tool formats a real one for the PKCS#11 library
// (and the other interfaces): the format record, the application directory and the key
// file with the device-authentication key and device key A in the MF, written with the
// key's own creation commands, then one application made with the device layer's commands,
// holding the SO and user PINs given.
#pragma once

#include <string>

#include "virtualkey/card/VirtualCard.h"

struct Pkcs11Format {
    std::string soPin;
    std::string userPin;
};

inline constexpr const char* kDefaultSoPin = "SO-12345";
inline constexpr const char* kDefaultUserPin = "USER-6789";
// The SM4 key of device authentication a formatted key starts with, as a formatting tool
// sets it before the owner changes it.
inline constexpr const char* kDefaultDevAuthKey = "1234567812345678";

// The card must be blank (no MF). False, with a reason, when a step fails.
bool FormatForPkcs11(CVirtualCard& card, const Pkcs11Format& format, std::string* fault);
