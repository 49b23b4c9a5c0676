// Raw RSA as the card runs it: the public operation, the private one by the Chinese
// remainder theorem from the primes and their exponents (the card keeps no d), and the
// making of key pairs. Blocks are big-endian and of the modulus length.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "virtualkey/card/CardKeys.h"

// nullopt when the key has no public items or the block is not below the modulus.
std::optional<std::vector<std::uint8_t>> RsaPublicOperation(const RsaKey& key,
                                                            std::span<const std::uint8_t> block);
// nullopt when the key has no private items or the block is not below the modulus.
std::optional<SecretBytes> RsaPrivateOperation(const RsaKey& key,
                                               std::span<const std::uint8_t> block);
// A key pair of 1024 or 2048 bits with exponent 65537, every item present: n and d in
// bits / 8 bytes, e in 4, the primes and CRT values in bits / 16 bytes each.
std::optional<RsaKey> GenerateRsaKey(std::size_t bits);
