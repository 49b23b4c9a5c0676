#include "softcrypto/Sha512.h"

#include <immintrin.h>

#include <algorithm>

#include "softcrypto/CpuFeatures.h"

namespace {

constexpr std::uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

inline std::uint64_t Sigma0(std::uint64_t x) {
    return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39);
}
inline std::uint64_t Sigma1(std::uint64_t x) {
    return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41);
}
inline std::uint64_t sigma0(std::uint64_t x) {
    return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7);
}
inline std::uint64_t sigma1(std::uint64_t x) {
    return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6);
}
inline std::uint64_t Ch(std::uint64_t e, std::uint64_t f, std::uint64_t g) {
    return g ^ (e & (f ^ g));
}

// One round, given K[t] + W[t]; the eight variables rotate through the arguments instead
// of being moved. Maj(a, b, c) is ((a ^ b) & (b ^ c)) ^ b, and b ^ c is the previous
// round's a ^ b, kept in bc.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, kw)                     \
    do {                                                             \
        const std::uint64_t t1 = h + Sigma1(e) + Ch(e, f, g) + (kw); \
        const std::uint64_t ab = a ^ b;                              \
        d += t1;                                                     \
        h = t1 + Sigma0(a) + ((ab & bc) ^ b);                        \
        bc = ab;                                                     \
    } while (0)
#define SHA512_EIGHT(t, KW)                            \
    SHA512_ROUND(a, b, c, d, e, f, g, h, KW(t));       \
    SHA512_ROUND(h, a, b, c, d, e, f, g, KW((t) + 1)); \
    SHA512_ROUND(g, h, a, b, c, d, e, f, KW((t) + 2)); \
    SHA512_ROUND(f, g, h, a, b, c, d, e, KW((t) + 3)); \
    SHA512_ROUND(e, f, g, h, a, b, c, d, KW((t) + 4)); \
    SHA512_ROUND(d, e, f, g, h, a, b, c, KW((t) + 5)); \
    SHA512_ROUND(c, d, e, f, g, h, a, b, KW((t) + 6)); \
    SHA512_ROUND(b, c, d, e, f, g, h, a, KW((t) + 7))
#define SHA512_EIGHTY(KW) \
    SHA512_EIGHT(0, KW);  \
    SHA512_EIGHT(8, KW);  \
    SHA512_EIGHT(16, KW); \
    SHA512_EIGHT(24, KW); \
    SHA512_EIGHT(32, KW); \
    SHA512_EIGHT(40, KW); \
    SHA512_EIGHT(48, KW); \
    SHA512_EIGHT(56, KW); \
    SHA512_EIGHT(64, KW); \
    SHA512_EIGHT(72, KW)

inline void AddToState(std::uint64_t state[8], std::uint64_t& a, std::uint64_t& b, std::uint64_t& c,
                       std::uint64_t& d, std::uint64_t& e, std::uint64_t& f, std::uint64_t& g,
                       std::uint64_t& h) {
    a = state[0] += a;
    b = state[1] += b;
    c = state[2] += c;
    d = state[3] += d;
    e = state[4] += e;
    f = state[5] += f;
    g = state[6] += g;
    h = state[7] += h;
}

// The schedule on a 16-word circular buffer, made as the rounds go.
#define SHA512_KW(t)                                                                    \
    (kK[t] + ((t) < 16 ? w[(t)&15]                                                      \
                       : (w[(t)&15] += sigma1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + \
                                       sigma0(w[((t) + 1) & 15]))))

void Sha512CompressPortable(std::uint64_t state[8], const std::uint8_t* p, std::size_t count) {
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (; count; --count, p += 128) {
        std::uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = LoadBE64(p + 8 * i);
        std::uint64_t bc = b ^ c;
        SHA512_EIGHTY(SHA512_KW);
        AddToState(state, a, b, c, d, e, f, g, h);
    }
}

#undef SHA512_KW

// With BMI2 the rotates take three operands; the schedule, with the round constants
// added, is made two words at a time in SSE registers, two groups of rounds ahead.
#pragma GCC push_options
#pragma GCC target("ssse3,bmi,bmi2")

inline __m128i Rotr64(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

// Words t and t + 1 of the schedule, t = 2 i, from the pairs before them.
inline __m128i NextPair(__m128i x8, __m128i x7, __m128i x4, __m128i x3, __m128i x1) {
    const __m128i w15 = _mm_alignr_epi8(x7, x8, 8);
    const __m128i w7 = _mm_alignr_epi8(x3, x4, 8);
    const __m128i s0 =
        _mm_xor_si128(_mm_xor_si128(Rotr64(w15, 1), Rotr64(w15, 8)), _mm_srli_epi64(w15, 7));
    const __m128i s1 =
        _mm_xor_si128(_mm_xor_si128(Rotr64(x1, 19), Rotr64(x1, 61)), _mm_srli_epi64(x1, 6));
    return _mm_add_epi64(_mm_add_epi64(x8, s0), _mm_add_epi64(w7, s1));
}

void Sha512CompressBmi2(std::uint64_t state[8], const std::uint8_t* p, std::size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (; count; --count, p += 128) {
        alignas(16) std::uint64_t kw[80];
        __m128i x[8];
        auto storeKw = [&](int i) {
            const auto* k = reinterpret_cast<const __m128i*>(kK + 2 * i);
            _mm_store_si128(reinterpret_cast<__m128i*>(kw + 2 * i),
                            _mm_add_epi64(x[i & 7], _mm_loadu_si128(k)));
        };
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const auto* block = reinterpret_cast<const __m128i*>(p + 16 * i);
            x[i] = _mm_shuffle_epi8(_mm_loadu_si128(block), byteSwap);
            storeKw(i);
        }
        std::uint64_t bc = b ^ c;
        // Each group of eight rounds first makes the schedule for the group after next.
#pragma GCC unroll 10
        for (int group = 0; group < 10; ++group) {
            for (int i = 8 + 4 * group; i < std::min(12 + 4 * group, 40); ++i) {
                x[i & 7] = NextPair(x[i & 7], x[(i + 1) & 7], x[(i + 4) & 7], x[(i + 5) & 7],
                                    x[(i + 7) & 7]);
                storeKw(i);
            }
#define SHA512_KW(t) kw[t]
            SHA512_EIGHT(8 * group, SHA512_KW);
#undef SHA512_KW
        }
        AddToState(state, a, b, c, d, e, f, g, h);
    }
}

#pragma GCC pop_options

#undef SHA512_ROUND
#undef SHA512_EIGHT
#undef SHA512_EIGHTY

}  // namespace

CSHA512::~CSHA512() { SecureZeroMemory(m_state, sizeof m_state); }

void CSHA512::Init() {
    static constexpr std::uint64_t kInitial[8] = {
        0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
        0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    std::memcpy(m_state, kInitial, sizeof m_state);
    _Restart();
}

void CSHA512::Final(std::uint8_t* digest) {
    _Finish();
    for (int i = 0; i < 8; ++i) StoreBE64(digest + 8 * i, m_state[i]);
    SecureZeroMemory(m_state, sizeof m_state);
}

void CSHA512::_CompressBlocks(const std::uint8_t* blocks, std::size_t count) {
    if (CpuFeatureInUse(CPU_FEATURE_BMI2))
        Sha512CompressBmi2(m_state, blocks, count);
    else
        Sha512CompressPortable(m_state, blocks, count);
}
