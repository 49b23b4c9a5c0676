// The SHA-512 compression of Sha512Simd.cpp (AVX2) and Sha512Avx512.cpp (AVX-512), which
// differ only in how they make a pair of schedule words. Each of them includes this file
// under its own instruction-set pragma and so compiles its own copy, kept apart in an
// unnamed namespace: a copy built for one instruction set never serves the other.
//
// The schedule runs in vector registers, two words of each of two blocks at a time (one
// block per 128-bit half), made beside the rounds of the first block from the eight
// pairs before them; the second block's rounds then only read it. Schedule expects
//   static __m256i NextPair(__m256i x8, __m256i x7, __m256i x4, __m256i x3, __m256i x1)
// giving pair i (W[2 i], W[2 i + 1]) from the pairs i - 8, i - 7, i - 4, i - 3 and i - 1.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "softcrypto/Sha512Core.h"

namespace {

namespace sha512simd {

// x, made opaque to the compiler, which would otherwise regroup the sums of the round
// below back into the order of SHA512_ROUND.
inline std::uint64_t Opaque(std::uint64_t x) {
    __asm__("" : "+r"(x));
    return x;
}

inline __m128i LoadPair(const std::uint8_t* block, int i) {
    const __m128i byteSwap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + i), byteSwap);
}

// K + W of pair i of both blocks: the first block's at kw[4 i], the second's at kw[4 i + 2].
inline void StoreKw(std::uint64_t* kw, int i, __m256i pair) {
    const __m256i k = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(sha512::kK) + i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(kw) + i, _mm256_add_epi64(pair, k));
}

// A round of more operations than SHA512_ROUND (24 against 22) but shorter chains, which
// processors with integer units to spare run faster: e and a each wait on their previous
// value for four operations, not five. The new e, d + T1 = d + h + K[t] + W[t] +
// Ch(e, f, g) + Sigma1(e), is summed from d + h + K[t] + W[t] on, Sigma1(e) last; the new
// a, T1 + Maj(a, b, c) + Sigma0(a), takes T1 as the new e less d. Maj(a, b, c) is
// (b & c) + (a & (b ^ c)), the two terms having no bit in common, so that only a & (b ^ c)
// waits on a; b & c and b ^ c are the previous round's a & b and a ^ b, kept in bAndC and
// bXorC.
#define SHA512_WIDE_ROUND(a, b, c, d, e, f, g, h, kw)                                  \
    do {                                                                               \
        const std::uint64_t dBefore = d;                                               \
        d = sha512simd::Opaque(d + h + (kw));                                          \
        d = sha512simd::Opaque(d + (e & f) + (~e & g) + sha512::Sigma1(e));            \
        h = sha512simd::Opaque(d - dBefore + bAndC + (a & bXorC) + sha512::Sigma0(a)); \
        bAndC = a & b;                                                                 \
        bXorC = a ^ b;                                                                 \
    } while (0)

#define SHA512_KW(k) base[4 * ((k) / 2) + ((k)&1)]

// Two rounds of the first block and, with MakePairs, the pair eight ahead of them, which
// takes the place of the oldest (x8).
#define SHA512_TWO_ROUNDS(j, a, b, c, d, e, f, g, h, x8, x7, x4, x3, x1)   \
    do {                                                                   \
        SHA512_WIDE_ROUND(a, b, c, d, e, f, g, h, SHA512_KW(2 * (j)));     \
        SHA512_WIDE_ROUND(h, a, b, c, d, e, f, g, SHA512_KW(2 * (j) + 1)); \
        if constexpr (MakePairs) {                                         \
            x8 = Schedule::NextPair(x8, x7, x4, x3, x1);                   \
            StoreKw(kw, pair + (j) + 8, x8);                               \
        }                                                                  \
    } while (0)

// Sixteen rounds of the first block from pair `pair` on; the eight pairs in w rotate
// through the arguments and are back in their places at the end.
template <class Schedule, bool MakePairs>
[[gnu::always_inline]] inline void SixteenRounds(std::uint64_t (&v)[10], __m256i (&w)[8],
                                                 std::uint64_t* kw, int pair) {
    std::uint64_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    std::uint64_t bXorC = v[8], bAndC = v[9];
    const std::uint64_t* base = kw + 4 * pair;
    SHA512_TWO_ROUNDS(0, a, b, c, d, e, f, g, h, w[0], w[1], w[4], w[5], w[7]);
    SHA512_TWO_ROUNDS(1, g, h, a, b, c, d, e, f, w[1], w[2], w[5], w[6], w[0]);
    SHA512_TWO_ROUNDS(2, e, f, g, h, a, b, c, d, w[2], w[3], w[6], w[7], w[1]);
    SHA512_TWO_ROUNDS(3, c, d, e, f, g, h, a, b, w[3], w[4], w[7], w[0], w[2]);
    SHA512_TWO_ROUNDS(4, a, b, c, d, e, f, g, h, w[4], w[5], w[0], w[1], w[3]);
    SHA512_TWO_ROUNDS(5, g, h, a, b, c, d, e, f, w[5], w[6], w[1], w[2], w[4]);
    SHA512_TWO_ROUNDS(6, e, f, g, h, a, b, c, d, w[6], w[7], w[2], w[3], w[5]);
    SHA512_TWO_ROUNDS(7, c, d, e, f, g, h, a, b, w[7], w[0], w[3], w[4], w[6]);
    v[0] = a, v[1] = b, v[2] = c, v[3] = d, v[4] = e, v[5] = f, v[6] = g, v[7] = h;
    v[8] = bXorC, v[9] = bAndC;
}

// One block, or two.
template <class Schedule, bool TwoBlocks>
void Compress(std::uint64_t state[8], const std::uint8_t* p) {
    alignas(32) std::uint64_t kw[160];
    __m256i w[8];
    for (int i = 0; i < 8; ++i) {
        w[i] = TwoBlocks ? _mm256_set_m128i(LoadPair(p + 128, i), LoadPair(p, i))
                         : _mm256_zextsi128_si256(LoadPair(p, i));
        StoreKw(kw, i, w[i]);
    }
    // The working variables, b ^ c and b & c.
    std::uint64_t v[10];
    std::copy_n(state, 8, v);
    v[8] = v[1] ^ v[2];
    v[9] = v[1] & v[2];
    for (int pair = 0; pair < 32; pair += 8) SixteenRounds<Schedule, true>(v, w, kw, pair);
    SixteenRounds<Schedule, false>(v, w, kw, 32);
    std::uint64_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    sha512::AddToState(state, a, b, c, d, e, f, g, h);
    if constexpr (TwoBlocks) {
        std::uint64_t bXorC = b ^ c, bAndC = b & c;
        for (int t = 0; t < 80; t += 16) {
            const std::uint64_t* base = kw + 2 * t + 2;
            SHA512_EIGHT(0, SHA512_KW, SHA512_WIDE_ROUND);
            SHA512_EIGHT(8, SHA512_KW, SHA512_WIDE_ROUND);
        }
        sha512::AddToState(state, a, b, c, d, e, f, g, h);
    }
}

#undef SHA512_TWO_ROUNDS
#undef SHA512_KW
#undef SHA512_WIDE_ROUND

template <class Schedule>
void CompressBlocks(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count) {
    for (; count >= 2; count -= 2, blocks += 256) Compress<Schedule, true>(state, blocks);
    if (count) Compress<Schedule, false>(state, blocks);
}

}  // namespace sha512simd

}  // namespace
