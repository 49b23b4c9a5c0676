// SHA-512 compression with the message schedule in AVX2 registers, two blocks at a time,
// and the rounds on BMI2; callers check CPU_FEATURE_AVX2_BMI2 first.
#pragma once

#include <cstddef>
#include <cstdint>

void Sha512CompressAvx2(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count);
