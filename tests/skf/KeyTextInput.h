// The readers of the key's key texts run over arbitrary bytes, for the robustness test and
// the fuzz target alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the input, in a buffer of exactly its size, as a public key text of each algorithm
// and as a generated RSA key pair text. False when a reader answers what no input may give:
// success on a text shorter than its items, or a result other than a refusal of the blob.
bool ReadKeyTextInput(const std::uint8_t* data, std::size_t size);
