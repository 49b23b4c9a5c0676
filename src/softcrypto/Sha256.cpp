/*
 * SHA-256 compression for CSHA256, with the same Init, Final and dispatch pattern as SHA-1 but
 * eight state words and a 32-byte digest. The portable path loads each 64-byte block as sixteen
 * big-endian words. It runs 64 rounds in groups of eight, expanding the schedule in a 16-word
 * ring. Each block ends by adding the working variables into the chaining state.
 */
#include "softcrypto/Sha256.h"

#include "softcrypto/CpuFeatures.h"
#include "softcrypto/ShaNi.h"

namespace {

// The 64 round constants; round t adds kK[t].
constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Sigma0 and Sigma1 mix a and e inside the rounds, while sigma0 and sigma1, which shift as well as
// rotate, mix the schedule words.
inline std::uint32_t Sigma0(std::uint32_t x) {
    return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline std::uint32_t Sigma1(std::uint32_t x) {
    return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline std::uint32_t sigma0(std::uint32_t x) {
    return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
inline std::uint32_t sigma1(std::uint32_t x) {
    return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}
// g ^ (e & (f ^ g)) yields f where e has 1 bits and g elsewhere.
inline std::uint32_t Ch(std::uint32_t e, std::uint32_t f, std::uint32_t g) {
    return g ^ (e & (f ^ g));
}
// Each bit is set where at least two inputs have it; c & (a | b) covers the cases a & b misses.
inline std::uint32_t Maj(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return (a & b) | (c & (a | b));
}

// One round; the eight variables rotate through the arguments instead of being moved.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, t, wt)                          \
    do {                                                                     \
        const std::uint32_t t1 = h + Sigma1(e) + Ch(e, f, g) + kK[t] + (wt); \
        d += t1;                                                             \
        h = t1 + Sigma0(a) + Maj(a, b, c);                                   \
    } while (0)
// Expands in place. w[t & 15] still holds W[t-16], and adding sigma1(W[t-2]) + W[t-7] +
// sigma0(W[t-15]) turns it into W[t]. The offsets 14, 9 and 1 mod 16 name those three words.
#define SHA256_W(t) \
    (w[(t)&15] += sigma1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + sigma0(w[((t) + 1) & 15]))
// A round leaves the new a in h and the new e in d. After eight rotations every variable is back
// in its starting role, so groups of eight follow one another without renaming.
#define SHA256_EIGHT(t, W)                                     \
    SHA256_ROUND(a, b, c, d, e, f, g, h, (t), W(t));           \
    SHA256_ROUND(h, a, b, c, d, e, f, g, (t) + 1, W((t) + 1)); \
    SHA256_ROUND(g, h, a, b, c, d, e, f, (t) + 2, W((t) + 2)); \
    SHA256_ROUND(f, g, h, a, b, c, d, e, (t) + 3, W((t) + 3)); \
    SHA256_ROUND(e, f, g, h, a, b, c, d, (t) + 4, W((t) + 4)); \
    SHA256_ROUND(d, e, f, g, h, a, b, c, (t) + 5, W((t) + 5)); \
    SHA256_ROUND(c, d, e, f, g, h, a, b, (t) + 6, W((t) + 6)); \
    SHA256_ROUND(b, c, d, e, f, g, h, a, (t) + 7, W((t) + 7))
#define SHA256_W0(t) w[t]

void Sha256CompressPortable(std::uint32_t state[8], const std::uint8_t* p, std::size_t count) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (; count; --count, p += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = LoadBE32(p + 4 * i);
        // The first sixteen rounds use the loaded words as they are; expansion starts at round 16.
        SHA256_EIGHT(0, SHA256_W0);
        SHA256_EIGHT(8, SHA256_W0);
        SHA256_EIGHT(16, SHA256_W);
        SHA256_EIGHT(24, SHA256_W);
        SHA256_EIGHT(32, SHA256_W);
        SHA256_EIGHT(40, SHA256_W);
        SHA256_EIGHT(48, SHA256_W);
        SHA256_EIGHT(56, SHA256_W);
        // Adds each variable into the state and reloads it from the sum, so the next block starts
        // from the new chaining value.
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;
    }
}

#undef SHA256_ROUND
#undef SHA256_W
#undef SHA256_W0
#undef SHA256_EIGHT

}  // namespace

CSHA256::~CSHA256() { SecureZeroMemory(m_state, sizeof m_state); }

void CSHA256::Init() {
    static constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The initial hash value is copied into place, and _Restart then resets the base's buffering.
    std::memcpy(m_state, kInitial, sizeof m_state);
    _Restart();
}

void CSHA256::Final(std::uint8_t* digest) {
    _Finish();
    for (int i = 0; i < 8; ++i) StoreBE32(digest + 4 * i, m_state[i]);
    // The state is zeroed once the digest is out, so no chaining value outlives Final.
    SecureZeroMemory(m_state, sizeof m_state);
}

void CSHA256::_CompressBlocks(const std::uint8_t* blocks, std::size_t count) {
    // Both paths update m_state in place over count consecutive 64-byte blocks.
    if (CpuFeatureInUse(CPU_FEATURE_SHANI))
        Sha256CompressNi(m_state, blocks, count);
    else
        Sha256CompressPortable(m_state, blocks, count);
}
