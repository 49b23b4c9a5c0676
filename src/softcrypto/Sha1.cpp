/*
 * SHA-1 compression for CSHA1. The CBlockHash base hands whole 64-byte blocks to _CompressBlocks,
 * which uses the SHA extensions when CpuFeatureInUse reports them and the portable rounds below
 * otherwise. Init loads the initial chaining values and calls _Restart. Final calls _Finish,
 * writes the five state words big-endian as the 20-byte digest, then zeroes the state, so another
 * hash needs Init first.
 */
#include "softcrypto/Sha1.h"

#include "softcrypto/CpuFeatures.h"
#include "softcrypto/ShaNi.h"

namespace {

// Rounds on a 16-word circular schedule; the five variables rotate through the macro
// arguments instead of being moved.
#define SHA1_W(t) \
    (w[(t)&15] =  \
         std::rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Adds rotl(a, 5) + f + k + W into e and rotates b by 30. Because the callers rotate the
// arguments, e then serves as the next round's a, so no variable is copied per round.
#define SHA1_ROUND(a, b, c, d, e, f, k, wt)      \
    do {                                         \
        e += std::rotl(a, 5) + (f) + (k) + (wt); \
        b = std::rotl(b, 30);                    \
    } while (0)
// d ^ (b & (c ^ d)) picks c where b has 1 bits and d elsewhere, with one operation fewer than (b &
// c) | (~b & d).
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority: a bit is set where at least two of b, c and d have it set.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

#define SHA1_FIVE(t, F, k, W)                           \
    SHA1_ROUND(a, b, c, d, e, F(b, c, d), k, W(t));     \
    SHA1_ROUND(e, a, b, c, d, F(a, b, c), k, W(t + 1)); \
    SHA1_ROUND(d, e, a, b, c, F(e, a, b), k, W(t + 2)); \
    SHA1_ROUND(c, d, e, a, b, F(d, e, a), k, W(t + 3)); \
    SHA1_ROUND(b, c, d, e, a, F(c, d, e), k, W(t + 4))

// Rounds 0 to 15 read the loaded words directly. From round 16, SHA1_W overwrites w[t & 15], which
// held W[t-16], with rotl(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1).
#define SHA1_W0(t) w[t]

void Sha1CompressPortable(std::uint32_t state[5], const std::uint8_t* p, std::size_t count) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; count; --count, p += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = LoadBE32(p + 4 * i);
        // The chaining values from before this block, added back after the 80 rounds.
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        SHA1_FIVE(0, SHA1_F1, 0x5a827999u, SHA1_W0);
        SHA1_FIVE(5, SHA1_F1, 0x5a827999u, SHA1_W0);
        SHA1_FIVE(10, SHA1_F1, 0x5a827999u, SHA1_W0);
        // Round 15 still reads w[15] directly while rounds 16 to 19 already expand the schedule.
        // The first twenty rounds therefore cannot be written as four SHA1_FIVE calls with one
        // schedule form.
        SHA1_ROUND(a, b, c, d, e, SHA1_F1(b, c, d), 0x5a827999u, w[15]);
        SHA1_ROUND(e, a, b, c, d, SHA1_F1(a, b, c), 0x5a827999u, SHA1_W(16));
        SHA1_ROUND(d, e, a, b, c, SHA1_F1(e, a, b), 0x5a827999u, SHA1_W(17));
        SHA1_ROUND(c, d, e, a, b, SHA1_F1(d, e, a), 0x5a827999u, SHA1_W(18));
        SHA1_ROUND(b, c, d, e, a, SHA1_F1(c, d, e), 0x5a827999u, SHA1_W(19));
        // Rounds 20 to 39 and 60 to 79 both use the parity function, but with different constants;
        // rounds 40 to 59 use majority.
        SHA1_FIVE(20, SHA1_F2, 0x6ed9eba1u, SHA1_W);
        SHA1_FIVE(25, SHA1_F2, 0x6ed9eba1u, SHA1_W);
        SHA1_FIVE(30, SHA1_F2, 0x6ed9eba1u, SHA1_W);
        SHA1_FIVE(35, SHA1_F2, 0x6ed9eba1u, SHA1_W);
        SHA1_FIVE(40, SHA1_F3, 0x8f1bbcdcu, SHA1_W);
        SHA1_FIVE(45, SHA1_F3, 0x8f1bbcdcu, SHA1_W);
        SHA1_FIVE(50, SHA1_F3, 0x8f1bbcdcu, SHA1_W);
        SHA1_FIVE(55, SHA1_F3, 0x8f1bbcdcu, SHA1_W);
        SHA1_FIVE(60, SHA1_F2, 0xca62c1d6u, SHA1_W);
        SHA1_FIVE(65, SHA1_F2, 0xca62c1d6u, SHA1_W);
        SHA1_FIVE(70, SHA1_F2, 0xca62c1d6u, SHA1_W);
        SHA1_FIVE(75, SHA1_F2, 0xca62c1d6u, SHA1_W);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef SHA1_W
#undef SHA1_W0
#undef SHA1_ROUND
#undef SHA1_F1
#undef SHA1_F2
#undef SHA1_F3
#undef SHA1_FIVE

}  // namespace

// The state is wiped on destruction as well, for objects that never reach Final.
CSHA1::~CSHA1() { SecureZeroMemory(m_state, sizeof m_state); }

void CSHA1::Init() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_state[4] = 0xc3d2e1f0;
    _Restart();
}

void CSHA1::Final(std::uint8_t* digest) {
    _Finish();
    for (int i = 0; i < 5; ++i) StoreBE32(digest + 4 * i, m_state[i]);
    SecureZeroMemory(m_state, sizeof m_state);
}

void CSHA1::_CompressBlocks(const std::uint8_t* blocks, std::size_t count) {
    // This is checked on each call, so the same object can take either path.
    if (CpuFeatureInUse(CPU_FEATURE_SHANI))
        Sha1CompressNi(m_state, blocks, count);
    else
        Sha1CompressPortable(m_state, blocks, count);
}
