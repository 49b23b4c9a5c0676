// Compression functions on the SHA extensions; callers check CPU_FEATURE_SHANI first.
// The state is the algorithm's usual array of chaining words.
#pragma once

#include <cstddef>
#include <cstdint>

void Sha1CompressNi(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);
void Sha256CompressNi(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
