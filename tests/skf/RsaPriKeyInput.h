// The RSA private key reader and its BER decoder run over arbitrary bytes, for the
// robustness test and the fuzz target alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the input, in a buffer of exactly its size, as a tree and as an RSA private key.
// False when the decoder answers what no input may give: a node outside the input or its
// pool, a key read with another result than SAR_OK, SAR_FAIL or SAR_INDATAERR, or a key
// read whose size is neither 1024 nor 2048 bits.
bool ReadRsaPriKeyInput(const std::uint8_t* data, std::size_t size);
