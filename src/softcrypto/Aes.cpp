/*
 * Implements AES with round keys expanded once by SetKey, which also chooses between the AES-NI
 * routines and a portable path built from compile-time tables. The S-box, its inverse and the
 * combined round tables are computed as constexpr from field arithmetic. Each cipher method checks
 * m_bHardware. It then either hands the stored keys to the AES-NI functions or runs TableRounds
 * block by block through the ECB and CBC helpers. SetKey must run before any cipher call; until
 * then m_nRounds is 0.
 */
#include "softcrypto/Aes.h"

#include <array>
#include <bit>

#include "platform/SecureMemory.h"
#include "softcrypto/AesNi.h"
#include "softcrypto/BlockModes.h"
#include "softcrypto/CpuFeatures.h"
#include "softcrypto/WordOps.h"

namespace {

constexpr std::uint8_t Times2(std::uint8_t x) {
    // Multiplies by x in GF(2^8) modulo x^8+x^4+x^3+x+1: 0x57 gives 0xae, and 0x80 overflows to
    // 0x1b.
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr std::uint8_t Multiply(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    // Shift-and-add multiplication: each set bit of b adds a times that power of x.
    for (; b; b >>= 1, a = Times2(a))
        if (b & 1) product ^= a;
    return product;
}

using ByteTable = std::array<std::uint8_t, 256>;

// The S-box: the field inverse (x^254) followed by the affine map.
constexpr ByteTable kSBox = [] {
    ByteTable s{};
    for (unsigned x = 0; x < 256; ++x) {
        std::uint8_t inverse = 1, power = static_cast<std::uint8_t>(x);
        // Square-and-multiply for x^254, which is the inverse of any non-zero x because x^255 = 1
        // in this field.
        for (unsigned e = 254; e; e >>= 1, power = Multiply(power, power))
            if (e & 1) inverse = Multiply(inverse, power);
        // Zero has no inverse and is mapped to 0, so the affine map gives s[0] = 0x63.
        if (x == 0) inverse = 0;
        s[x] = static_cast<std::uint8_t>(inverse ^ std::rotl(inverse, 1) ^ std::rotl(inverse, 2) ^
                                         std::rotl(inverse, 3) ^ std::rotl(inverse, 4) ^ 0x63);
    }
    return s;
}();

constexpr ByteTable kInverseSBox = [] {
    ByteTable s{};
    // Inverting by scattering works because the S-box is a permutation of the 256 bytes.
    for (unsigned x = 0; x < 256; ++x) s[kSBox[x]] = static_cast<std::uint8_t>(x);
    return s;
}();

constexpr std::uint32_t Column(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Round tables: SubBytes with MixColumns (Te) or InvSubBytes with InvMixColumns (Td), for
// the byte in each row; table r is table 0 rotated right by 8r bits.
using RoundTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr RoundTables MakeRoundTables(bool inverse) {
    RoundTables t{};
    for (unsigned x = 0; x < 256; ++x) {
        const std::uint8_t s = inverse ? kInverseSBox[x] : kSBox[x];
        // These are the columns of MixColumns (2, 1, 1, 3) or of InvMixColumns (14, 9, 13, 11),
        // applied to one substituted byte.
        const std::uint32_t column =
            inverse ? Column(Multiply(s, 14), Multiply(s, 9), Multiply(s, 13), Multiply(s, 11))
                    : Column(Multiply(s, 2), s, s, Multiply(s, 3));
        // The rotation places the column for a byte sitting in row r, so one lookup per row stands
        // for its share of the matrix product.
        for (int r = 0; r < 4; ++r) t[r][x] = std::rotr(column, 8 * r);
    }
    return t;
}

constexpr RoundTables kTe = MakeRoundTables(false);
constexpr RoundTables kTd = MakeRoundTables(true);

inline std::uint8_t Byte(std::uint32_t word, int index) {
    return static_cast<std::uint8_t>(word >> (24 - 8 * index));
}

std::uint32_t SubWord(std::uint32_t w) {
    return Column(kSBox[Byte(w, 0)], kSBox[Byte(w, 1)], kSBox[Byte(w, 2)], kSBox[Byte(w, 3)]);
}

// FIPS 197 key expansion into 4 * (rounds + 1) big-endian words.
void ExpandKey(const std::uint8_t* key, int keyWords, std::uint32_t* w) {
    // The expansion makes 4 * (rounds + 1) words, since rounds = keyWords + 6: 44 words for a
    // 16-byte key and 60 for a 32-byte key, which fills the 60-word arrays.
    const int total = 4 * (keyWords + 7);
    for (int i = 0; i < keyWords; ++i) w[i] = LoadBE32(key + 4 * i);
    std::uint8_t rcon = 1;
    for (int i = keyWords; i < total; ++i) {
        std::uint32_t temp = w[i - 1];
        // The round constant doubles at each use: 1, 2, 4 up to 0x80, then 0x1b and 0x36 by the
        // reduction in Times2.
        if (i % keyWords == 0) {
            temp = SubWord(std::rotl(temp, 8)) ^ (std::uint32_t{rcon} << 24);
            rcon = Times2(rcon);
        } else if (keyWords > 6 && i % keyWords == 4) {
            temp = SubWord(temp);
        }
        w[i] = w[i - keyWords] ^ temp;
    }
}

// The equivalent inverse cipher's keys: reversed, InvMixColumns on all but the outer two.
void InvertKeys(const std::uint32_t* encrypt, int rounds, std::uint32_t* decrypt) {
    for (int r = 0; r <= rounds; ++r) {
        for (int c = 0; c < 4; ++c) {
            const std::uint32_t w = encrypt[4 * (rounds - r) + c];
            // kTd includes InvSubBytes, so passing each byte through kSBox first cancels it and
            // leaves InvMixColumns of the word.
            decrypt[4 * r + c] = r == 0 || r == rounds
                                     ? w
                                     : kTd[0][kSBox[Byte(w, 0)]] ^ kTd[1][kSBox[Byte(w, 1)]] ^
                                           kTd[2][kSBox[Byte(w, 2)]] ^ kTd[3][kSBox[Byte(w, 3)]];
        }
    }
}

// One block through the rounds. Encryption reads the columns 0, 1, 2, 3 ahead per row
// (ShiftRows), decryption 0, 3, 2, 1 (InvShiftRows).
template <bool Encrypt>
void TableRounds(const std::uint32_t* rk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
    const RoundTables& t = Encrypt ? kTe : kTd;
    const ByteTable& box = Encrypt ? kSBox : kInverseSBox;
    // These are the offsets of the columns that rows 1 and 3 read; row 2 reads two ahead either
    // way.
    constexpr int k1 = Encrypt ? 1 : 3, k3 = Encrypt ? 3 : 1;
    std::uint32_t s[4], n[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) s[c] = LoadBE32(in + 4 * c) ^ rk[c];
    // The loop runs rounds - 1 full rounds with MixColumns; the last round below uses the plain
    // S-box because AES's final round has no MixColumns.
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c)
            n[c] = t[0][Byte(s[c], 0)] ^ t[1][Byte(s[(c + k1) & 3], 1)] ^
                   t[2][Byte(s[(c + 2) & 3], 2)] ^ t[3][Byte(s[(c + k3) & 3], 3)] ^ rk[c];
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) s[c] = n[c];
    }
    rk += 4;
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c)
        StoreBE32(out + 4 * c, Column(box[Byte(s[c], 0)], box[Byte(s[(c + k1) & 3], 1)],
                                      box[Byte(s[(c + 2) & 3], 2)], box[Byte(s[(c + k3) & 3], 3)]) ^
                                   rk[c]);
}

const std::uint8_t* AsBytes(const std::uint32_t* keys) {
    return reinterpret_cast<const std::uint8_t*>(keys);
}

}  // namespace

CAesCipher::~CAesCipher() {
    SecureZeroMemory(m_encryptKeys, sizeof m_encryptKeys);
    SecureZeroMemory(m_decryptKeys, sizeof m_decryptKeys);
}

void CAesCipher::SetKey(const std::uint8_t* key, std::size_t keyLength) {
    const int keyWords = static_cast<int>(keyLength / 4);
    // Keys of 16, 24 or 32 bytes give 4, 6 or 8 words and 10, 12 or 14 rounds.
    m_nRounds = keyWords + 6;
    ExpandKey(key, keyWords, m_encryptKeys);
    m_bHardware = CpuFeatureInUse(CPU_FEATURE_AESNI);
    if (m_bHardware) {
        // Swapping each big-endian word lays its bytes out in key order on x86, which is
        // little-endian, as the AES-NI loads expect.
        for (int i = 0; i < 4 * (m_nRounds + 1); ++i)
            m_encryptKeys[i] = __builtin_bswap32(m_encryptKeys[i]);
        AesNiDecryptionKeys(AsBytes(m_encryptKeys), m_nRounds,
                            reinterpret_cast<std::uint8_t*>(m_decryptKeys));
    } else {
        InvertKeys(m_encryptKeys, m_nRounds, m_decryptKeys);
    }
}

void CAesCipher::_EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
    TableRounds<true>(m_encryptKeys, m_nRounds, in, out);
}

void CAesCipher::_DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
    TableRounds<false>(m_decryptKeys, m_nRounds, in, out);
}

void CAesCipher::EncryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    if (m_bHardware) return AesNiEncryptEcb(AsBytes(m_encryptKeys), m_nRounds, in, out, blocks);
    EcbBlocks<kBlockSize>(in, out, blocks, [this](auto i, auto o) { _EncryptBlock(i, o); });
}

void CAesCipher::DecryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    if (m_bHardware) return AesNiDecryptEcb(AsBytes(m_decryptKeys), m_nRounds, in, out, blocks);
    EcbBlocks<kBlockSize>(in, out, blocks, [this](auto i, auto o) { _DecryptBlock(i, o); });
}

void CAesCipher::EncryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv) const {
    if (m_bHardware) return AesNiEncryptCbc(AsBytes(m_encryptKeys), m_nRounds, in, out, blocks, iv);
    CbcEncryptBlocks<kBlockSize>(in, out, blocks, iv,
                                 [this](auto i, auto o) { _EncryptBlock(i, o); });
}

void CAesCipher::DecryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv) const {
    if (m_bHardware) return AesNiDecryptCbc(AsBytes(m_decryptKeys), m_nRounds, in, out, blocks, iv);
    CbcDecryptBlocks<kBlockSize>(in, out, blocks, iv,
                                 [this](auto i, auto o) { _DecryptBlock(i, o); });
}
