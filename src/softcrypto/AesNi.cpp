/*
 * Runs AES in ECB and CBC modes on the AES-NI instructions, loading round keys as aligned 16-byte
 * values. In ECB and in CBC decryption the blocks are independent, so they run eight at a time
 * through ManyBlocks, round by round, and the remainder runs one block at a time. CBC encryption
 * chains each block to the one before it and is specialised by round count so its keys stay in
 * registers. Both CBC paths write the last ciphertext block back to iv, so a following call
 * continues the chain.
 */
#include "softcrypto/AesNi.h"

#include <immintrin.h>

// Everything in this file runs only where CPUID reported AES-NI.
#pragma GCC target("aes,sse4.1,ssse3")

namespace {

constexpr std::size_t kLanes = 8;  // blocks in flight where the mode allows it

inline __m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

inline __m128i Key(const std::uint8_t* keys, int round) {
    // Aligned load: keys must be 16-byte aligned, and round r sits 16 * r bytes in.
    return _mm_load_si128(reinterpret_cast<const __m128i*>(keys) + round);
}

template <bool Encrypt>
inline __m128i Round(__m128i block, __m128i key) {
    return Encrypt ? _mm_aesenc_si128(block, key) : _mm_aesdec_si128(block, key);
}

template <bool Encrypt>
inline __m128i LastRound(__m128i block, __m128i key) {
    return Encrypt ? _mm_aesenclast_si128(block, key) : _mm_aesdeclast_si128(block, key);
}

template <bool Encrypt>
inline __m128i OneBlock(const std::uint8_t* keys, int rounds, __m128i block) {
    block = _mm_xor_si128(block, Key(keys, 0));
    for (int r = 1; r < rounds; ++r) block = Round<Encrypt>(block, Key(keys, r));
    // The final round uses aesenclast, which leaves out MixColumns.
    return LastRound<Encrypt>(block, Key(keys, rounds));
}

template <bool Encrypt>
inline void ManyBlocks(const std::uint8_t* keys, int rounds, __m128i (&blocks)[kLanes]) {
    __m128i key = Key(keys, 0);
#pragma GCC unroll 8
    for (auto& block : blocks) block = _mm_xor_si128(block, key);
    for (int r = 1; r < rounds; ++r) {
        key = Key(keys, r);
#pragma GCC unroll 8
        // Each round key is loaded once for all eight blocks, whose independent aesenc or aesdec
        // steps can overlap in the pipeline.
        for (auto& block : blocks) block = Round<Encrypt>(block, key);
    }
    key = Key(keys, rounds);
#pragma GCC unroll 8
    for (auto& block : blocks) block = LastRound<Encrypt>(block, key);
}

template <bool Encrypt>
void Ecb(const std::uint8_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out,
         std::size_t blocks) {
    // For example, 19 blocks run as two groups of eight and then three single blocks.
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        __m128i lanes[kLanes];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < kLanes; ++i) lanes[i] = Load(in + 16 * i);
        ManyBlocks<Encrypt>(keys, rounds, lanes);
#pragma GCC unroll 8
        for (std::size_t i = 0; i < kLanes; ++i) Store(out + 16 * i, lanes[i]);
    }
    for (; blocks; --blocks, in += 16, out += 16)
        Store(out, OneBlock<Encrypt>(keys, rounds, Load(in)));
}

// Each block waits for the one before it. The round keys stay in registers, and the
// chain runs through the rounds alone: the last round of a block takes its key together
// with the next plaintext block and the first round key, which AddRoundKey would add
// next, and so gives the next block's state; the ciphertext is taken off beside the chain.
template <int Rounds>
void CbcEncrypt(const std::uint8_t* keys, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks, std::uint8_t* iv) {
    // With no blocks, out and iv are left untouched.
    if (!blocks) return;
    __m128i roundKeys[Rounds + 1];
#pragma GCC unroll 15
    for (int r = 0; r <= Rounds; ++r) roundKeys[r] = Key(keys, r);
    // This is the first block's state after its initial AddRoundKey: iv xor plaintext xor key 0.
    __m128i state = _mm_xor_si128(_mm_xor_si128(Load(iv), Load(in)), roundKeys[0]);
    for (; blocks > 1; --blocks, in += 16, out += 16) {
#pragma GCC unroll 13
        for (int r = 1; r < Rounds; ++r) state = _mm_aesenc_si128(state, roundKeys[r]);
        // Read before the store: the output may be the input.
        const __m128i next = _mm_xor_si128(Load(in + 16), roundKeys[0]);
        state = _mm_aesenclast_si128(state, _mm_xor_si128(roundKeys[Rounds], next));
        // aesenclast gave C xor next, where C is this block's ciphertext, so xoring next back
        // stores C while state already holds the next block's state after AddRoundKey.
        Store(out, _mm_xor_si128(state, next));
    }
#pragma GCC unroll 13
    for (int r = 1; r < Rounds; ++r) state = _mm_aesenc_si128(state, roundKeys[r]);
    state = _mm_aesenclast_si128(state, roundKeys[Rounds]);
    Store(out, state);
    Store(iv, state);
}

}  // namespace

void AesNiDecryptionKeys(const std::uint8_t* encryptKeys, int rounds, std::uint8_t* decryptKeys) {
    auto* target = reinterpret_cast<__m128i*>(decryptKeys);
    // Reversed order: the last encryption key comes first and key 0 last, both unchanged; aesimc
    // applies InvMixColumns to the inner keys, as aesdec expects.
    target[0] = Key(encryptKeys, rounds);
    for (int r = 1; r < rounds; ++r) target[r] = _mm_aesimc_si128(Key(encryptKeys, rounds - r));
    target[rounds] = Key(encryptKeys, 0);
}

void AesNiEncryptEcb(const std::uint8_t* keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks) {
    Ecb<true>(keys, rounds, in, out, blocks);
}

void AesNiDecryptEcb(const std::uint8_t* keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks) {
    Ecb<false>(keys, rounds, in, out, blocks);
}

void AesNiEncryptCbc(const std::uint8_t* keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks, std::uint8_t* iv) {
    switch (rounds) {
        case 10:
            return CbcEncrypt<10>(keys, in, out, blocks, iv);
        case 12:
            return CbcEncrypt<12>(keys, in, out, blocks, iv);
        // Any round count other than 10 or 12 is run as 14.
        default:
            return CbcEncrypt<14>(keys, in, out, blocks, iv);
    }
}

void AesNiDecryptCbc(const std::uint8_t* keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks, std::uint8_t* iv) {
    __m128i chain = Load(iv);
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        __m128i cipherText[kLanes], lanes[kLanes];
#pragma GCC unroll 8
        // Ciphertext copies are kept because each plaintext block is xored with the ciphertext
        // before it, and out may overwrite in.
        for (std::size_t i = 0; i < kLanes; ++i) lanes[i] = cipherText[i] = Load(in + 16 * i);
        ManyBlocks<false>(keys, rounds, lanes);
        // The first block of the group chains to iv or to the previous group's last ciphertext.
        Store(out, _mm_xor_si128(lanes[0], chain));
#pragma GCC unroll 8
        for (std::size_t i = 1; i < kLanes; ++i)
            Store(out + 16 * i, _mm_xor_si128(lanes[i], cipherText[i - 1]));
        chain = cipherText[kLanes - 1];
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        const __m128i cipherText = Load(in);
        Store(out, _mm_xor_si128(OneBlock<false>(keys, rounds, cipherText), chain));
        chain = cipherText;
    }
    Store(iv, chain);
}
