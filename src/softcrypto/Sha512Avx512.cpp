#include "softcrypto/Sha512Simd.h"

// Everything in this file runs only where CPUID reported AVX2, BMI1, BMI2, AVX-512F and
// AVX-512VL.
#pragma GCC target("avx2,bmi,bmi2,avx512f,avx512vl")

#include "softcrypto/Sha512SimdBody.h"

namespace {

// The rotates and the three-way exclusive or of AVX-512 make a pair in half the
// instructions of AVX2.
struct Avx512Schedule {
    static __m256i NextPair(__m256i x8, __m256i x7, __m256i x4, __m256i x3, __m256i x1) {
        constexpr int kXor3 = 0x96;
        const __m256i w15 = _mm256_alignr_epi8(x7, x8, 8);
        const __m256i w7 = _mm256_alignr_epi8(x3, x4, 8);
        // sigma0 = ror 1 ^ ror 8 ^ shr 7, sigma1 = ror 19 ^ ror 61 ^ shr 6
        const __m256i s0 = _mm256_ternarylogic_epi64(
            _mm256_ror_epi64(w15, 1), _mm256_ror_epi64(w15, 8), _mm256_srli_epi64(w15, 7), kXor3);
        const __m256i s1 = _mm256_ternarylogic_epi64(
            _mm256_ror_epi64(x1, 19), _mm256_ror_epi64(x1, 61), _mm256_srli_epi64(x1, 6), kXor3);
        return _mm256_add_epi64(_mm256_add_epi64(x8, s0), _mm256_add_epi64(w7, s1));
    }
};

}  // namespace

void Sha512CompressAvx512(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count) {
    sha512simd::CompressBlocks<Avx512Schedule>(state, blocks, count);
}
