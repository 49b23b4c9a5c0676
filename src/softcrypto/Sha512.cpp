/*
 * SHA-512 compression for CSHA512 on 128-byte blocks. _CompressBlocks uses the AVX-512 schedule
 * when both AVX2/BMI2 and AVX-512VL are in use, the AVX2 schedule with AVX2/BMI2 alone, and
 * otherwise the portable rounds built from Sha512Core.h. Init and Final follow the SHA-256
 * pattern, with Final writing eight 64-bit words big-endian as the 64-byte digest and then zeroing
 * the state.
 */
#include "softcrypto/Sha512.h"

#include "softcrypto/CpuFeatures.h"
#include "softcrypto/Sha512Core.h"
#include "softcrypto/Sha512Simd.h"

namespace {

// The schedule on a 16-word circular buffer, made as the rounds go.
#define SHA512_KW(t)                                                                               \
    (sha512::kK[t] + ((t) < 16                                                                     \
                          ? w[(t)&15]                                                              \
                          : (w[(t)&15] += sha512::sigma1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + \
                                          sha512::sigma0(w[((t) + 1) & 15]))))

void Sha512CompressPortable(std::uint64_t state[8], const std::uint8_t* p, std::size_t count) {
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (; count; --count, p += 128) {
        std::uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = LoadBE64(p + 8 * i);
        // SHA512_ROUND's Maj shortcut needs b ^ c from before round 0. It is recomputed for each
        // block because AddToState has changed b and c.
        std::uint64_t bc = b ^ c;
        // In rounds 0 to 15 SHA512_KW reads w directly; from 16 on it expands w[t & 15] in place
        // before adding kK[t].
        SHA512_EIGHT(0, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(8, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(16, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(24, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(32, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(40, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(48, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(56, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(64, SHA512_KW, SHA512_ROUND);
        SHA512_EIGHT(72, SHA512_KW, SHA512_ROUND);
        // AddToState also reloads a to h from the sums, which is what carries the chaining value
        // into the next block.
        sha512::AddToState(state, a, b, c, d, e, f, g, h);
    }
}

#undef SHA512_KW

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
    // The AVX-512 test must come first, since any processor that passes it also passes the AVX2
    // test.
    if (CpuFeatureInUse(CPU_FEATURE_AVX2_BMI2) && CpuFeatureInUse(CPU_FEATURE_AVX512VL))
        Sha512CompressAvx512(m_state, blocks, count);
    else if (CpuFeatureInUse(CPU_FEATURE_AVX2_BMI2))
        Sha512CompressAvx2(m_state, blocks, count);
    else
        Sha512CompressPortable(m_state, blocks, count);
}
