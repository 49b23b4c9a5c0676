/*
 * Compresses whole 64-byte blocks into SHA-1 or SHA-256 chaining state with the x86 SHA
 * instructions. Each public function regroups the state words into the lane layout those
 * instructions use, runs one block routine per block, and unpacks the result. A count of zero
 * stores the state back unchanged. The block routines unroll their round groups at compile time
 * through a fold over an integer sequence. They keep the message schedule in a ring of four
 * vectors, and each group from the fifth on rewrites the oldest vector in place.
 */
#include "softcrypto/ShaNi.h"

#include <immintrin.h>

#include <utility>

// Everything in this file runs only where CPUID reported the SHA extensions.
#pragma GCC target("sha,sse4.1,ssse3")

namespace {

// SHA-1: four rounds per instruction, the function chosen by the round group.
template <int Group>
inline __m128i Sha1FourRounds(__m128i abcd, __m128i ew) {
    // The immediate picks the round function: groups 0–4 give 0, groups 5–9 give 1, and so on, so
    // group 7 uses function 1; twenty groups make the 80 rounds.
    return _mm_sha1rnds4_epu32(abcd, ew, Group / 5);
}

// Message words of group g (four words) from the four groups before it.
inline __m128i Sha1NextWords(__m128i w4, __m128i w3, __m128i w2, __m128i w1) {
    // msg1, the XOR and msg2 together produce four new schedule words; w4 is the group four back
    // and w1 the group just before.
    return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w4, w3), w2), w1);
}

template <int... Groups>
inline void Sha1Block(__m128i& abcd, __m128i& e, const std::uint8_t* p,
                      std::integer_sequence<int, Groups...>) {
    // Puts the big-endian message words of each 16-byte load into the lane order the SHA-1
    // instructions consume.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                                byteSwap);
    // Saved for the feed-forward that is added once all groups have run.
    const __m128i abcdStart = abcd;
    const __m128i eStart = e;
    // Holds abcd as it was before the latest four rounds; sha1nexte derives the next group's E
    // from it and adds that E to the message words.
    __m128i previous = abcd;
    auto group = [&]<int G>(std::integral_constant<int, G>) {
        if constexpr (G >= 4)
            w[G & 3] = Sha1NextWords(w[G & 3], w[(G + 1) & 3], w[(G + 2) & 3], w[(G + 3) & 3]);
        const __m128i ew =
            G == 0 ? _mm_add_epi32(e, w[0]) : _mm_sha1nexte_epu32(previous, w[G & 3]);
        previous = abcd;
        abcd = Sha1FourRounds<G>(abcd, ew);
    };
    (group(std::integral_constant<int, Groups>{}), ...);
    // One more sha1nexte turns the last saved A into E and adds the starting E in the same step.
    e = _mm_sha1nexte_epu32(previous, eStart);
    abcd = _mm_add_epi32(abcd, abcdStart);
}

// SHA-256: two rounds per instruction on the ABEF / CDGH halves of the state.
alignas(16) constexpr std::uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

template <int... Groups>
inline void Sha256Block(__m128i& abef, __m128i& cdgh, const std::uint8_t* p,
                        std::integer_sequence<int, Groups...>) {
    // Puts each big-endian message word into the lane order sha256msg and sha256rnds2 consume.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                                byteSwap);
    const __m128i abefStart = abef;
    const __m128i cdghStart = cdgh;
    auto group = [&]<int G>(std::integral_constant<int, G>) {
        if constexpr (G >= 4) {
            const __m128i w1 = w[(G + 3) & 3];
            // For group G, w[G&3] is group G-4, then G-3, G-2, and w1 is G-1; the alignr takes
            // words 1–3 of G-2 and word 0 of G-1, which are the t-7 terms of the four new words.
            w[G & 3] =
                _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[G & 3], w[(G + 1) & 3]),
                                                   _mm_alignr_epi8(w1, w[(G + 2) & 3], 4)),
                                     w1);
        }
        // The aligned load is valid because kSha256K is 16-byte aligned and each group starts four
        // words, 16 bytes, further on.
        __m128i wk = _mm_add_epi32(
            w[G & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * G)));
        // rnds2 uses only the low two words of wk; the new ABEF half lands in cdgh, so the two
        // vectors trade roles until the second call swaps them back.
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
        // Moves the high two words of wk down for the next two rounds.
        wk = _mm_shuffle_epi32(wk, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    };
    (group(std::integral_constant<int, Groups>{}), ...);
    abef = _mm_add_epi32(abef, abefStart);
    cdgh = _mm_add_epi32(cdgh, cdghStart);
}

}  // namespace

// 0x1B reverses the four words, putting a in the top lane as sha1rnds4 expects.
void Sha1CompressNi(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count) {
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // E sits alone in the top lane, where sha1nexte reads and writes it.
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; count; --count, blocks += 64)
        Sha1Block(abcd, e, blocks, std::make_integer_sequence<int, 20>{});
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    // E is read back from lane 3, where sha1nexte left it.
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

void Sha256CompressNi(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    // The two shuffles, the alignr and the blend regroup a..h into the ABEF and CDGH halves that
    // sha256rnds2 works on; the stores after the loop undo the same regrouping.
    const __m128i dcba =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    const __m128i hgfe =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    for (; count; --count, blocks += 64)
        Sha256Block(abef, cdgh, blocks, std::make_integer_sequence<int, 16>{});
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
