/*
 * Implements the SM4 block cipher over 16-byte blocks. SetKey expands a 128-bit key into 32 round
 * keys with the S-box and the key schedule's linear map. The block function then runs 32 rounds
 * through four compile-time tables that fuse the S-box with the round's linear map. Decryption is
 * the same rounds with the round keys taken in reverse. The ECB and CBC methods pass a one-block
 * lambda to generic mode helpers.
 */
#include "softcrypto/Sm4.h"

#include <array>
#include <bit>

#include "platform/SecureMemory.h"
#include "softcrypto/BlockModes.h"
#include "softcrypto/WordOps.h"

namespace {

// The byte substitution used both to build kT and inside KeyT.
constexpr std::uint8_t kSBox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// XORed into the key words before the schedule starts.
constexpr std::uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK[i]: bytes (4i + j) * 7 mod 256.
constexpr std::array<std::uint32_t, 32> kCK = [] {
    std::array<std::uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i)
        for (unsigned j = 0; j < 4; ++j) ck[i] |= (((4 * i + j) * 7) & 0xff) << (24 - 8 * j);
    return ck;
}();

// The round's S-boxes followed by its linear map L, per byte position of the word.
using RoundTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr RoundTables kT = [] {
    RoundTables t{};
    for (unsigned x = 0; x < 256; ++x) {
        // Because L is linear over XOR and rotation, L of a whole substituted word equals the XOR
        // of L applied to each substituted byte at its own position.
        const std::uint32_t b = std::uint32_t{kSBox[x]} << 24;
        const std::uint32_t l =
            b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
        // Rotating by 8i moves the top-byte result to byte position i; t[1][x] is L of S(x) placed
        // in bits 16–23.
        for (int i = 0; i < 4; ++i) t[i][x] = std::rotr(l, 8 * i);
    }
    return t;
}();

inline std::uint32_t RoundT(std::uint32_t x) {
    // One table lookup per byte position gives the round's full T in four lookups and three XORs.
    return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xff] ^ kT[2][(x >> 8) & 0xff] ^ kT[3][x & 0xff];
}

// The key schedule's T': the S-boxes followed by L'.
std::uint32_t KeyT(std::uint32_t x) {
    // Computed without tables, since it runs only 32 times per key.
    const std::uint32_t b = std::uint32_t{kSBox[x >> 24]} << 24 |
                            std::uint32_t{kSBox[(x >> 16) & 0xff]} << 16 |
                            std::uint32_t{kSBox[(x >> 8) & 0xff]} << 8 | kSBox[x & 0xff];
    return b ^ std::rotl(b, 13) ^ std::rotl(b, 23);
}

// 32 rounds, the round keys in order (encryption) or reversed (decryption).
template <bool Encrypt>
void Sm4Block(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) {
    std::uint32_t x0 = LoadBE32(in), x1 = LoadBE32(in + 4), x2 = LoadBE32(in + 8),
                  x3 = LoadBE32(in + 12);
    for (int i = 0; i < 32; i += 4) {
        // The loop is unrolled by four: decryption at i=4 uses round keys 27, 26, 25 and 24, and
        // encryption at the same i uses 4 to 7.
        const int k = Encrypt ? i : 31 - i, step = Encrypt ? 1 : -1;
        x0 ^= RoundT(x1 ^ x2 ^ x3 ^ rk[k]);
        x1 ^= RoundT(x2 ^ x3 ^ x0 ^ rk[k + step]);
        x2 ^= RoundT(x3 ^ x0 ^ x1 ^ rk[k + 2 * step]);
        x3 ^= RoundT(x0 ^ x1 ^ x2 ^ rk[k + 3 * step]);
    }
    // The final word order is reversed, so x3, the last word written, leads the output.
    StoreBE32(out, x3);
    StoreBE32(out + 4, x2);
    StoreBE32(out + 8, x1);
    StoreBE32(out + 12, x0);
}

}  // namespace

// Wipes the round keys on destruction.
CSm4Cipher::~CSm4Cipher() { SecureZeroMemory(m_roundKeys, sizeof m_roundKeys); }

void CSm4Cipher::SetKey(const std::uint8_t key[16]) {
    std::uint32_t k[4];
    // Each key word is taken big-endian and XORed with its FK constant.
    for (int i = 0; i < 4; ++i) k[i] = LoadBE32(key + 4 * i) ^ kFK[i];
    for (int i = 0; i < 32; ++i) {
        // The four words form a ring: round key i replaces the oldest word, k[i & 3], and is also
        // stored as rk[i].
        m_roundKeys[i] = k[i & 3] ^=
            KeyT(k[(i + 1) & 3] ^ k[(i + 2) & 3] ^ k[(i + 3) & 3] ^ kCK[i]);
    }
    // Wipes the working key words.
    SecureZeroMemory(k, sizeof k);
}

void CSm4Cipher::EncryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    // The lambda encrypts one 16-byte block; EcbBlocks supplies the per-block input and output
    // pointers.
    EcbBlocks<kBlockSize>(in, out, blocks,
                          [this](auto i, auto o) { Sm4Block<true>(m_roundKeys, i, o); });
}

void CSm4Cipher::DecryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    EcbBlocks<kBlockSize>(in, out, blocks,
                          [this](auto i, auto o) { Sm4Block<false>(m_roundKeys, i, o); });
}

void CSm4Cipher::EncryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv) const {
    // iv is handed to CbcEncryptBlocks writable; each block goes through the encrypting rounds.
    CbcEncryptBlocks<kBlockSize>(in, out, blocks, iv,
                                 [this](auto i, auto o) { Sm4Block<true>(m_roundKeys, i, o); });
}

void CSm4Cipher::DecryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv) const {
    // Same as the encrypting method, but with CbcDecryptBlocks and the reversed round keys.
    CbcDecryptBlocks<kBlockSize>(in, out, blocks, iv,
                                 [this](auto i, auto o) { Sm4Block<false>(m_roundKeys, i, o); });
}
