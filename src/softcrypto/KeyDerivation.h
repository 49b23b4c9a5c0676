// Purpose keys derived on demand from a seed: SM3 over the seed, the selector, the
// selector's constant and optional extra data, enciphered with SM4-CBC under a key made
// from the seed and the same constant. Derived keys are never stored.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

// Selectors of the purposes in use; 16, 32 and 48 are accepted as well.
inline constexpr std::uint32_t KDF_SELECTOR_DEVICE_KEY = 64;     // secure messaging, PIN cache
inline constexpr std::uint32_t KDF_SELECTOR_PROTECTED_KEY = 80;  // protected keys sent to a card
inline constexpr std::uint32_t KDF_SELECTOR_FORMAT_AUTH = 96;    // authentication when formatting
inline constexpr std::uint32_t KDF_SELECTOR_PIN = 112;           // PIN copies, key records

inline constexpr std::uint32_t KDF_MODE_SM3_SM4 = 1;

// seed: 8 to 32 bytes; extra: null, or at least 8 bytes; key: keyLength bytes, 8 to 32;
// mode: KDF_MODE_SM3_SM4. Anything else, or an unknown selector, answers
// QXR_KDF_INVALID_PARAM; QXR_KDF_CIPHER_FAILED when the SM4 step fails. The key is written
// only on success.
QXR DeriveKeyFromSeed(const std::uint8_t* seed, std::uint32_t seedLength, const std::uint8_t* extra,
                      std::uint32_t extraLength, std::uint32_t selector, std::uint8_t* key,
                      std::uint32_t keyLength, std::uint32_t mode);
