// The MAC of secure messaging and the answer of a secure read: the card enciphers the data
// in whole DES blocks under device key C and MACs the cipher with its challenge as IV.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/SoftCrypto.h"

inline constexpr std::uint32_t kSecureMacLength = 4;
inline constexpr std::uint32_t kSecureBlockUnit = 8;
// The cipher of one secure block: 240 data bytes, their length byte and padding.
inline constexpr std::uint32_t kMaxSecureBlockCipher = 248;

// The first four bytes of the last block of the data, padded 80 00.. to whole blocks and
// enciphered in CBC mode from iv (8 or 16 bytes, the cipher's block).
QXR CalculateSecureMac(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength,
                       const std::uint8_t* data, std::uint32_t length, const std::uint8_t* iv,
                       std::uint8_t* mac);

// The data of a secure read's answer (cipher || MAC, triple DES with the 16-byte key and
// the 8-byte challenge) into out, at most asked bytes: the rest of the last block is the
// card's padding. QXR_INVALID_DATA for an answer that is not whole blocks of at most one
// secure block and a MAC, or whose MAC does not match.
QXR OpenSecureReadAnswer(const std::uint8_t* key, const std::uint8_t* challenge,
                         const std::uint8_t* answer, std::uint32_t answerLength,
                         std::uint32_t asked, std::uint8_t* out, std::uint32_t* length);
