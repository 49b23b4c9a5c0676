// The seed text of the library's key derivation: 16 ASCII decimal digits, the same in
// every deliverable on every machine, since keys derived from it are written to cards.
// A fresh deployment may choose its own in the machine's registry:
// HKEY_LOCAL_MACHINE\SOFTWARE\Tavrimon\QXK40652\KeyDerivation, string value "Seed".
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

inline constexpr std::uint32_t KDF_SEED_LENGTH = 16;
inline constexpr const char* KDF_SEED_REGISTRY_KEY = "SOFTWARE\\Tavrimon\\QXK40652\\KeyDerivation";
inline constexpr const char* KDF_SEED_REGISTRY_VALUE = "Seed";

// The registry's seed when set, else the built-in one. A set value that is not a string
// of 16 decimal digits, or a registry that cannot be read, is an error (QXR_INVALID_DATA,
// QXR_FAILED) rather than a silent fall-back to another key.
QXR GetDerivationSeed(std::uint8_t seed[KDF_SEED_LENGTH]);
