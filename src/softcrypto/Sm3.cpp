/*
 * Hashes with SM3 by compressing 64-byte blocks into eight chaining words held by CSM3. The
 * class's base calls _CompressBlocks with whole blocks. That method picks, on each call, between
 * two compiled copies of one inlined round body, one built for BMI2 and one portable. The rounds
 * are macros: the eight variables change places through the macro arguments instead of being
 * copied, and the 68-word message schedule lives in a 16-word ring that is extended four words
 * ahead from round 12 on.
 */
#include "softcrypto/Sm3.h"

#include <array>

#include "softcrypto/CpuFeatures.h"

namespace {

// T_j rotated left by j mod 32, as each round adds it.
constexpr std::array<std::uint32_t, 64> kRoundConstants = [] {
    // Rounds 0–15 rotate the first constant and rounds 16–63 the second; round 40, for instance,
    // uses the second constant rotated left by 8.
    std::array<std::uint32_t, 64> t{};
    for (int j = 0; j < 64; ++j) t[j] = std::rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}();

// P0 finishes the new E in each round; P1 is used only in the message expansion.
inline std::uint32_t P0(std::uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline std::uint32_t P1(std::uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }
inline std::uint32_t Parity(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t Majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // The boolean function FF for rounds 16–63.
    return (x & y) | (z & (x | y));
}
inline std::uint32_t Choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // The boolean function GG for rounds 16–63, written with one fewer operation than (x & y) |
    // (~x & z).
    return z ^ (x & (y ^ z));
}

// Message word j + 4 of the 68, from the 16 before it, in a circular schedule.
#define SM3_EXPAND(j)                                                                    \
    (w[((j) + 4) & 15] =                                                                 \
         P1(w[((j) + 4) & 15] ^ w[((j) + 11) & 15] ^ std::rotl(w[((j) + 1) & 15], 15)) ^ \
         std::rotl(w[((j) + 7) & 15], 7) ^ w[((j) + 14) & 15])

// One round; the eight variables rotate through the arguments instead of being moved.
// From round 12 on, the round first makes the word four rounds ahead.
#define SM3_ROUND(a, b, c, d, e, f, g, h, j, FF, GG)                          \
    do {                                                                      \
        if ((j) >= 12) SM3_EXPAND(j);                                         \
        const std::uint32_t a12 = std::rotl(a, 12);                           \
        const std::uint32_t ss1 = std::rotl(a12 + e + kRoundConstants[j], 7); \
        d += FF(a, b, c) + (ss1 ^ a12) + (w[(j)&15] ^ w[((j) + 4) & 15]);     \
        h = P0(h + GG(e, f, g) + ss1 + w[(j)&15]);                            \
        b = std::rotl(b, 9);                                                  \
        f = std::rotl(f, 19);                                                 \
    } while (0)
// After four rounds every variable is back in its starting slot, so the groups of four chain with
// no moves.
#define SM3_FOUR(j, FF, GG)                             \
    SM3_ROUND(a, b, c, d, e, f, g, h, (j), FF, GG);     \
    SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG); \
    SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG); \
    SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

// Always inlined so that each wrapper gets its own copy compiled with that wrapper's target flags.
[[gnu::always_inline]] inline void Sm3CompressBody(std::uint32_t state[8], const std::uint8_t* p,
                                                   std::size_t count) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (; count; --count, p += 64) {
        std::uint32_t w[16];
        // Rounds 0–11 read only these 16 loaded words; round 12 needs word 16, which overwrites
        // slot 0 after round 0 has finished with it.
        for (int j = 0; j < 16; ++j) w[j] = LoadBE32(p + 4 * j);
        // Rounds 0–15 use XOR for both boolean functions.
        SM3_FOUR(0, Parity, Parity);
        SM3_FOUR(4, Parity, Parity);
        SM3_FOUR(8, Parity, Parity);
        SM3_FOUR(12, Parity, Parity);
        SM3_FOUR(16, Majority, Choose);
        SM3_FOUR(20, Majority, Choose);
        SM3_FOUR(24, Majority, Choose);
        SM3_FOUR(28, Majority, Choose);
        SM3_FOUR(32, Majority, Choose);
        SM3_FOUR(36, Majority, Choose);
        SM3_FOUR(40, Majority, Choose);
        SM3_FOUR(44, Majority, Choose);
        SM3_FOUR(48, Majority, Choose);
        SM3_FOUR(52, Majority, Choose);
        SM3_FOUR(56, Majority, Choose);
        SM3_FOUR(60, Majority, Choose);
        // SM3 feeds forward with XOR; the locals are reloaded from the result for the next block.
        a = state[0] ^= a;
        b = state[1] ^= b;
        c = state[2] ^= c;
        d = state[3] ^= d;
        e = state[4] ^= e;
        f = state[5] ^= f;
        g = state[6] ^= g;
        h = state[7] ^= h;
    }
}

void Sm3CompressPortable(std::uint32_t state[8], const std::uint8_t* p, std::size_t count) {
    Sm3CompressBody(state, p, count);
}

// The same rounds with three-operand rotates (BMI2).
[[gnu::target("bmi,bmi2")]] void Sm3CompressBmi2(std::uint32_t state[8], const std::uint8_t* p,
                                                 std::size_t count) {
    Sm3CompressBody(state, p, count);
}

#undef SM3_EXPAND
#undef SM3_ROUND
#undef SM3_FOUR

}  // namespace

// Wipes the chaining words on destruction.
CSM3::~CSM3() { SecureZeroMemory(m_state, sizeof m_state); }

void CSM3::Init() {
    static constexpr std::uint32_t kInitial[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                                  0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    std::memcpy(m_state, kInitial, sizeof m_state);
    // Resets the base's buffering for a new message.
    _Restart();
}

void CSM3::Final(std::uint8_t* digest) {
    _Finish();
    for (int i = 0; i < 8; ++i) StoreBE32(digest + 4 * i, m_state[i]);
    // Because the state is wiped after output, the object can hash again only once Init reloads
    // the initial values.
    SecureZeroMemory(m_state, sizeof m_state);
}

// The CPU feature is checked on every call, not cached.
void CSM3::_CompressBlocks(const std::uint8_t* blocks, std::size_t count) {
    if (CpuFeatureInUse(CPU_FEATURE_AVX2_BMI2))
        Sm3CompressBmi2(m_state, blocks, count);
    else
        Sm3CompressPortable(m_state, blocks, count);
}
