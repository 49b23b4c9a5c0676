/*
 * Implements DES and triple DES with lookup tables built at compile time. ExpandKey turns each
 * 8-byte key into 16 rounds of round-key words through the kPc1 and kPc2 tables, and the key
 * setters store one or three such sets in m_roundKeys and set m_bTriple. A block is loaded
 * big-endian into two halves, goes through InitialPermutation, then one or three passes of Rounds
 * whose Feistel function reads the kSp tables, then FinalPermutation. A key setter has to run
 * before any block operation to fill the round keys. The ECB and CBC members hand each block to
 * _EncryptBlock or _DecryptBlock through the BlockModes helpers.
 */
#include "softcrypto/Des.h"

#include <array>
#include <bit>

#include "platform/SecureMemory.h"
#include "softcrypto/BlockModes.h"
#include "softcrypto/WordOps.h"

// The halves of the block are kept rotated left by one bit between the initial and the
// final permutation: the six input bits of every S-box then lie side by side, those of
// the odd S-boxes in the half rotated right by four more bits.

namespace {

// The standard's eight S-boxes, each stored row by row: entry row * 16 + column, with row 0..3 and
// column 0..15, which is how the kSp builder indexes them.
constexpr std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Bit numbers count from 1 at the most significant bit, as the standard writes them.
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Key bit numbers taken into C and D; no entry is a multiple of 8, so the last bit of each key
// byte never reaches a round key.
constexpr std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations of C and D before each round; they add up to 28, so after round 16 both registers
// are back where PC1 left them.
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-box j with the permutation P, indexed by its six input bits, output rotated left by one.
using SpTables = std::array<std::array<std::uint32_t, 64>, 8>;
// Because the eight S-boxes' outputs occupy separate bits, P applied to their OR equals the OR of
// P applied to each, so Feistel can OR eight lookups instead of permuting 32 bits every round.
constexpr SpTables kSp = [] {
    SpTables sp{};
    for (int j = 0; j < 8; ++j) {
        for (unsigned x = 0; x < 64; ++x) {
            // The outer input bits 5 and 0 choose the row and the inner four bits the column; for
            // x = 33 (binary 100001) row = 3 and column = 0, which is entry 48.
            const unsigned row = ((x >> 4) & 2) | (x & 1);
            const unsigned column = (x >> 1) & 15;
            // S-box j's four output bits go where the standard puts them, bits 4j+1..4j+4 counted
            // from the top, so that P can work on the whole word.
            const std::uint32_t sOut = std::uint32_t{kSBoxes[j][row * 16 + column]} << (28 - 4 * j);
            std::uint32_t permuted = 0;
            // Output bit i (0 = most significant) copies input bit kP[i]; shifting right by 32 -
            // kP[i] brings bit 1 down from bit 31.
            for (int i = 0; i < 32; ++i)
                if (sOut >> (32 - kP[i]) & 1) permuted |= 1u << (31 - i);
            // Rotated to match the halves, which stay rotated left by one through all rounds, so
            // Rounds can XOR the result straight in.
            sp[j][x] = std::rotl(permuted, 1);
        }
    }
    return sp;
}();

// PC1 by key nibble: the 56 selected bits, C in bits 55..28 and D in bits 27..0.
using Pc1Tables = std::array<std::array<std::uint64_t, 16>, 16>;
// ExpandKey ORs one entry per key nibble (nibble 0 = high nibble of key[0]). Example: kPC1[0] = 57
// is key bit 56, the top bit of nibble 14, so every table[14][value] with value bit 3 set has bit
// 55 set.
constexpr Pc1Tables kPc1 = [] {
    Pc1Tables table{};
    for (int nibble = 0; nibble < 16; ++nibble)
        for (unsigned value = 0; value < 16; ++value)
            for (int i = 0; i < 56; ++i) {
                const int bit = kPC1[i] - 1;  // 0 = most significant key bit
                if (bit / 4 == nibble && (value >> (3 - bit % 4) & 1))
                    table[nibble][value] |= std::uint64_t{1} << (55 - i);
            }
    return table;
}();

// PC2 by 7-bit piece of C (pieces 0..3) and of D (pieces 4..7): the round-key words, the
// odd S-boxes' groups in the high half and the even ones' in the low half.
using Pc2Tables = std::array<std::array<std::uint64_t, 128>, 8>;
constexpr Pc2Tables kPc2 = [] {
    Pc2Tables table{};
    for (int piece = 0; piece < 8; ++piece)
        for (unsigned value = 0; value < 128; ++value)
            for (int i = 0; i < 48; ++i) {
                const int bit = kPC2[i] - 1;  // 0..55 over C then D
                // Skips bits that belong to other pieces; bit % 7 counts from the top of the
                // piece, which matches ExpandKey's slices, where piece 0 is c >> 21.
                if (bit / 7 != piece || !(value >> (6 - bit % 7) & 1)) continue;
                const int sBox = i / 6;  // 0-based: even index = odd S-box
                // The six key bits of each S-box get a byte lane, S-boxes 0 and 1 at shift 24, 2
                // and 3 at 16, and so on, in order from bit 5 down to bit 0. Feistel slices the
                // same lanes. Example: i = 13 is the second bit of S-box 2, so groupShift = 24 - 8
                // + 4 = 20.
                const int groupShift = 24 - 8 * (sBox / 2) + (5 - i % 6);
                // The 0-based even S-boxes go to the high word, which ExpandKey stores first and
                // Feistel XORs with the half rotated right by four.
                const int wordShift = sBox % 2 == 0 ? 32 : 0;
                table[piece][value] |= std::uint64_t{1} << (wordShift + groupShift);
            }
    return table;
}();

// Fills 32 words for 16 rounds: word 2r holds the groups of the 0-based even S-boxes for round r,
// and word 2r + 1 holds those of the odd ones. Only 8 key bytes are read.
void ExpandKey(const std::uint8_t key[8], std::uint32_t roundKeys[32]) {
    std::uint64_t cd = 0;
    // Sixteen nibble lookups replace PC1's 56 single-bit moves.
    for (int i = 0; i < 8; ++i) cd |= kPc1[2 * i][key[i] >> 4] | kPc1[2 * i + 1][key[i] & 15];
    // cd holds 56 bits, so its top 28 bits form C and its low 28 bits form D.
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28), d = cd & 0x0fffffff;
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        // A 28-bit rotation: s is 1 or 2, so neither shift reaches 32, and the mask drops the bits
        // pushed past bit 27.
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
        // Eight 7-bit slices of C and D, each looked up in its own piece's table and ORed
        // together, apply PC2 in one expression.
        const std::uint64_t words = kPc2[0][c >> 21] | kPc2[1][(c >> 14) & 127] |
                                    kPc2[2][(c >> 7) & 127] | kPc2[3][c & 127] | kPc2[4][d >> 21] |
                                    kPc2[5][(d >> 14) & 127] | kPc2[6][(d >> 7) & 127] |
                                    kPc2[7][d & 127];
        roundKeys[2 * round] = static_cast<std::uint32_t>(words >> 32);
        roundKeys[2 * round + 1] = static_cast<std::uint32_t>(words);
    }
}

// One DES round function on a half that is kept rotated left by one. The eight kSp outputs cover
// disjoint bits, so OR gives the same result as XOR.
inline std::uint32_t Feistel(std::uint32_t half, const std::uint32_t* key) {
    // The standard gives S-box 0 bits 32 and 1..5 of the unrotated half. After the stored left
    // rotation and this right rotation by four, those bits sit together at bits 29..24, where (odd
    // >> 24) & 63 picks them.
    const std::uint32_t odd = std::rotr(half, 4) ^ key[0];
    const std::uint32_t even = half ^ key[1];
    return kSp[6][odd & 63] | kSp[4][(odd >> 8) & 63] | kSp[2][(odd >> 16) & 63] |
           kSp[0][(odd >> 24) & 63] | kSp[7][even & 63] | kSp[5][(even >> 8) & 63] |
           kSp[3][(even >> 16) & 63] | kSp[1][(even >> 24) & 63];
}

// 16 rounds forwards (encryption) or backwards (decryption) over one key's round keys;
// the halves come out swapped, ready for the next key or the final permutation.
template <bool Forwards>
inline void Rounds(std::uint32_t& left, std::uint32_t& right, const std::uint32_t* keys) {
    // Two rounds per pass with no exchange of halves: the first updates left from right, the
    // second updates right from left. Going backwards, the first pass uses keys 15 and 14 and the
    // last uses 1 and 0.
    for (int round = 0; round < 16; round += 2) {
        const int first = Forwards ? round : 15 - round;
        const int second = Forwards ? round + 1 : 14 - round;
        left ^= Feistel(right, keys + 2 * first);
        right ^= Feistel(left, keys + 2 * second);
    }
    std::swap(left, right);
}

// Exchanges b's bits under mask with a's bits under mask << shift. Calling it again with the same
// arguments undoes it. Example: shift 4 with mask 0x0f0f0f0f trades a's high nibbles with b's low
// nibbles.
inline void SwapMove(std::uint32_t& a, std::uint32_t& b, int shift, std::uint32_t mask) {
    const std::uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// Performs the initial permutation as group exchanges between the halves rather than 64 single-bit
// moves, and leaves both halves rotated left by one for Feistel.
inline void InitialPermutation(std::uint32_t& left, std::uint32_t& right) {
    SwapMove(left, right, 4, 0x0f0f0f0f);
    SwapMove(left, right, 16, 0x0000ffff);
    SwapMove(right, left, 2, 0x33333333);
    SwapMove(right, left, 8, 0x00ff00ff);
    right = std::rotl(right, 1);
    // Trades the bits under 0xaaaaaaaa between the halves; doing it twice restores the halves, so
    // the exchange is its own inverse.
    const std::uint32_t t = (left ^ right) & 0xaaaaaaaa;
    left ^= t;
    right ^= t;
    left = std::rotl(left, 1);
}

// Runs InitialPermutation's steps in reverse order, with right rotations in place of left ones.
// Every exchange is its own inverse, so this inverts it exactly.
inline void FinalPermutation(std::uint32_t& left, std::uint32_t& right) {
    left = std::rotr(left, 1);
    const std::uint32_t t = (left ^ right) & 0xaaaaaaaa;
    left ^= t;
    right ^= t;
    right = std::rotr(right, 1);
    SwapMove(right, left, 8, 0x00ff00ff);
    SwapMove(right, left, 2, 0x33333333);
    SwapMove(left, right, 16, 0x0000ffff);
    SwapMove(left, right, 4, 0x0f0f0f0f);
}

}  // namespace

// Wipes all three key sets, including the sets that a single key leaves unused.
CDesCipher::~CDesCipher() { SecureZeroMemory(m_roundKeys, sizeof m_roundKeys); }

// Only set 0 is rewritten. Sets 1 and 2 keep whatever an earlier triple key put there, but nothing
// reads them while m_bTriple is false.
void CDesCipher::SetSingleKey(const std::uint8_t key[8]) {
    ExpandKey(key, m_roundKeys[0]);
    m_bTriple = false;
}

// Bytes 0..7 expand into set 0, bytes 8..15 into set 1 and bytes 16..23 into set 2.
void CDesCipher::SetTripleKey(const std::uint8_t key[24]) {
    for (int i = 0; i < 3; ++i) ExpandKey(key + 8 * i, m_roundKeys[i]);
    m_bTriple = true;
}

// Between stages, one stage's final permutation and the next stage's initial permutation would
// cancel, so each block gets only one of each and the halves pass straight from one Rounds call to
// the next.
void CDesCipher::_EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
    std::uint32_t left = LoadBE32(in), right = LoadBE32(in + 4);
    InitialPermutation(left, right);
    Rounds<true>(left, right, m_roundKeys[0]);
    if (m_bTriple) {
        Rounds<false>(left, right, m_roundKeys[1]);
        Rounds<true>(left, right, m_roundKeys[2]);
    }
    FinalPermutation(left, right);
    StoreBE32(out, left);
    StoreBE32(out + 4, right);
}

// Runs _EncryptBlock's stages in reverse order, each one in the opposite direction.
void CDesCipher::_DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
    std::uint32_t left = LoadBE32(in), right = LoadBE32(in + 4);
    InitialPermutation(left, right);
    if (m_bTriple) {
        Rounds<false>(left, right, m_roundKeys[2]);
        Rounds<true>(left, right, m_roundKeys[1]);
    }
    Rounds<false>(left, right, m_roundKeys[0]);
    FinalPermutation(left, right);
    StoreBE32(out, left);
    StoreBE32(out + 4, right);
}

// Each mode helper gets the block size and a lambda that runs one block with this object's round
// keys.
void CDesCipher::EncryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    EcbBlocks<kBlockSize>(in, out, blocks, [this](auto i, auto o) { _EncryptBlock(i, o); });
}

void CDesCipher::DecryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    EcbBlocks<kBlockSize>(in, out, blocks, [this](auto i, auto o) { _DecryptBlock(i, o); });
}

void CDesCipher::EncryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv) const {
    CbcEncryptBlocks<kBlockSize>(in, out, blocks, iv,
                                 [this](auto i, auto o) { _EncryptBlock(i, o); });
}

void CDesCipher::DecryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv) const {
    CbcDecryptBlocks<kBlockSize>(in, out, blocks, iv,
                                 [this](auto i, auto o) { _DecryptBlock(i, o); });
}
