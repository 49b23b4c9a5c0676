// What the SM2 signer's value Z hashes (GM/T 0003): ENTL, the signer's ID, the curve's a, b,
// xG and yG, and the signer's public key. Z is the SM3 digest of these bytes; the hash of a
// message to be signed or verified takes Z first.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/StatusCode.h"

// ENTL holds the ID's length in bits in two bytes.
inline constexpr std::uint32_t kSM2MaxSignerIdLength = 0xFFFF / 8;

// The bytes of Z for an ID of idLength bytes and a public key whose coordinates x and y
// have coordinateLength bytes each. QXR_INVALID_PARAM, and nothing built, for an ID longer
// than kSM2MaxSignerIdLength or a null ID of some length.
QXR BuildSM2SignerZInput(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* x,
                         const std::uint8_t* y, std::uint32_t coordinateLength,
                         std::vector<std::uint8_t>* input);
