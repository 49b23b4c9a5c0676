// The readers of what the token takes from card files when it loads, over arbitrary bytes,
// for the seed test and the fuzz target alike: DER items of certificates and public keys,
// PKCS#1 v1.5 blocks the card deciphers, and SM2 public-key encodings. The first byte picks
// the reader, the rest is its input.
#pragma once

#include <cstddef>
#include <cstdint>

// False when a reader answers what no input may give: an item or a modulus outside the
// bytes, or decoded data longer than the block leaves room for.
bool ReadCardFilesInput(const std::uint8_t* data, std::size_t size);
