#include "softcrypto/Sha512Simd.h"

#include <immintrin.h>

#include "softcrypto/Sha512Core.h"

// Everything in this file runs only where CPUID reported AVX2, BMI1 and BMI2.
#pragma GCC target("avx2,bmi,bmi2")

namespace {

inline __m256i Xor(__m256i x, __m256i y) { return _mm256_xor_si256(x, y); }

// The schedule two words at a time, W[t] and W[t + 1] (t = 2 i), from the pairs i - 8,
// i - 7, i - 4, i - 3 and i - 1; each 128-bit half of the register works on its own block.
inline __m256i NextPair(__m256i x8, __m256i x7, __m256i x4, __m256i x3, __m256i x1) {
    const __m256i w15 = _mm256_alignr_epi8(x7, x8, 8);
    const __m256i w7 = _mm256_alignr_epi8(x3, x4, 8);
    // sigma0 = ror 1 ^ ror 8 ^ shr 7, sigma1 = ror 19 ^ ror 61 ^ shr 6
    const __m256i s0 = Xor(
        Xor(Xor(_mm256_srli_epi64(w15, 1), _mm256_srli_epi64(w15, 8)), _mm256_srli_epi64(w15, 7)),
        Xor(_mm256_slli_epi64(w15, 63), _mm256_slli_epi64(w15, 56)));
    const __m256i s1 = Xor(
        Xor(Xor(_mm256_srli_epi64(x1, 19), _mm256_srli_epi64(x1, 61)), _mm256_srli_epi64(x1, 6)),
        Xor(_mm256_slli_epi64(x1, 45), _mm256_slli_epi64(x1, 3)));
    return _mm256_add_epi64(_mm256_add_epi64(x8, s0), _mm256_add_epi64(w7, s1));
}

inline __m128i LoadPair(const std::uint8_t* block, int i) {
    const __m128i byteSwap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + i), byteSwap);
}

// One block, or two: the schedule of both is made while the first block's rounds run
// (pair i of the first block at kw[4 i], of the second at kw[4 i + 2]); the second
// block's rounds then only read it.
template <bool TwoBlocks>
void Compress(std::uint64_t state[8], const std::uint8_t* p) {
    alignas(32) std::uint64_t kw[160];
    __m256i w[40];
    auto store = [&](int i) {
        const __m256i k = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(sha512::kK) + i));
        _mm256_store_si256(reinterpret_cast<__m256i*>(kw) + i, _mm256_add_epi64(w[i], k));
    };
    for (int i = 0; i < 8; ++i) {
        w[i] = TwoBlocks ? _mm256_set_m128i(LoadPair(p + 128, i), LoadPair(p, i))
                         : _mm256_zextsi128_si256(LoadPair(p, i));
        store(i);
    }
#define SHA512_KW(k) base[4 * ((k) / 2) + ((k)&1)]
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    std::uint64_t bc = b ^ c;
    for (int t = 0; t < 80; t += 16) {
        // The schedule of the next sixteen rounds overlaps these sixteen.
        for (int i = t / 2 + 8; i < t / 2 + 16 && i < 40; ++i) {
            w[i] = NextPair(w[i - 8], w[i - 7], w[i - 4], w[i - 3], w[i - 1]);
            store(i);
        }
        const std::uint64_t* base = kw + 2 * t;
        SHA512_EIGHT(0, SHA512_KW);
        SHA512_EIGHT(8, SHA512_KW);
    }
    sha512::AddToState(state, a, b, c, d, e, f, g, h);
    if constexpr (TwoBlocks) {
        bc = b ^ c;
        for (int t = 0; t < 80; t += 16) {
            const std::uint64_t* base = kw + 2 * t + 2;
            SHA512_EIGHT(0, SHA512_KW);
            SHA512_EIGHT(8, SHA512_KW);
        }
        sha512::AddToState(state, a, b, c, d, e, f, g, h);
    }
#undef SHA512_KW
}

}  // namespace

void Sha512CompressAvx2(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count) {
    for (; count >= 2; count -= 2, blocks += 256) Compress<true>(state, blocks);
    if (count) Compress<false>(state, blocks);
}
