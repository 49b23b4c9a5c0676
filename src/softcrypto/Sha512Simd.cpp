/*
 * The AVX2 message schedule for the shared vector SHA-512 compression. Avx2Schedule makes each new
 * pair of schedule words for both blocks at once, and Sha512CompressAvx2 instantiates
 * sha512simd::CompressBlocks with it.
 */
#include "softcrypto/Sha512Simd.h"

// Everything in this file runs only where CPUID reported AVX2, BMI1 and BMI2.
#pragma GCC target("avx2,bmi,bmi2")

#include "softcrypto/Sha512SimdBody.h"

namespace {

inline __m256i Xor(__m256i x, __m256i y) { return _mm256_xor_si256(x, y); }

struct Avx2Schedule {
    static __m256i NextPair(__m256i x8, __m256i x7, __m256i x4, __m256i x3, __m256i x1) {
        // Each 128-bit half gives (W[2i-15], W[2i-14]) from pairs i-8 and i-7; the next line gives
        // (W[2i-7], W[2i-6]) from pairs i-4 and i-3.
        const __m256i w15 = _mm256_alignr_epi8(x7, x8, 8);
        const __m256i w7 = _mm256_alignr_epi8(x3, x4, 8);
        // sigma0 = ror 1 ^ ror 8 ^ shr 7, sigma1 = ror 19 ^ ror 61 ^ shr 6
        const __m256i s0 = Xor(Xor(Xor(_mm256_srli_epi64(w15, 1), _mm256_srli_epi64(w15, 8)),
                                   _mm256_srli_epi64(w15, 7)),
                               Xor(_mm256_slli_epi64(w15, 63), _mm256_slli_epi64(w15, 56)));
        // Here 45 and 3 are the left shifts matching the rotates by 19 and 61.
        const __m256i s1 = Xor(Xor(Xor(_mm256_srli_epi64(x1, 19), _mm256_srli_epi64(x1, 61)),
                                   _mm256_srli_epi64(x1, 6)),
                               Xor(_mm256_slli_epi64(x1, 45), _mm256_slli_epi64(x1, 3)));
        // W[t] = W[t-16] + sigma0(W[t-15]) + W[t-7] + sigma1(W[t-2]), for both words and both
        // blocks.
        return _mm256_add_epi64(_mm256_add_epi64(x8, s0), _mm256_add_epi64(w7, s1));
    }
};

}  // namespace

void Sha512CompressAvx2(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count) {
    sha512simd::CompressBlocks<Avx2Schedule>(state, blocks, count);
}
