// SHA-512 compression with the message schedule in vector registers, two blocks at a
// time, and the rounds on BMI2. Callers check CPU_FEATURE_AVX2_BMI2 first, and
// CPU_FEATURE_AVX512VL as well for the AVX-512 schedule.
#pragma once

#include <cstddef>
#include <cstdint>

void Sha512CompressAvx2(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count);
void Sha512CompressAvx512(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count);
