// The SM2 curve's public keys: the point d G of a private key d, and whether a key pair
// agrees. Values are 32 bytes big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kSm2ValueLength = 32;

// The coordinates of d G into x and y; false, with nothing written, for a d outside 1..n-1,
// n the order of the base point G. The sequence of operations and the memory read depend
// on no bit of d.
bool Sm2PublicKeyOf(const std::uint8_t* d, std::uint8_t* x, std::uint8_t* y);

// Whether (x, y) is the public key of the private key d: d lies in 1..n-1 and (x, y) = d G,
// so a point off the curve never agrees.
bool Sm2KeyPairAgrees(const std::uint8_t* d, const std::uint8_t* x, const std::uint8_t* y);
