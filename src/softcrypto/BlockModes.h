// ECB and CBC over a cipher's single-block transform, for the ciphers without a
// multi-block path of their own. The output may be the input buffer itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/SecureMemory.h"

// BlockSize must be a multiple of 8. The memcpy into 64-bit words works at any alignment.
template <std::size_t BlockSize>
inline void XorBlock(std::uint8_t* target, const std::uint8_t* source) {
    for (std::size_t i = 0; i < BlockSize; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, target + i, 8);
        std::memcpy(&b, source + i, 8);
        a ^= b;
        std::memcpy(target + i, &a, 8);
    }
}

// Each block goes through transform(in, out) on its own, and both pointers advance by BlockSize.
template <std::size_t BlockSize, class Transform>
void EcbBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
               const Transform& transform) {
    for (; blocks; --blocks, in += BlockSize, out += BlockSize) transform(in, out);
}

// The IV ends holding the last ciphertext block.
template <std::size_t BlockSize, class Encrypt>
void CbcEncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv, const Encrypt& encrypt) {
    // Each block is built in chain before it reaches out, so out may equal in: every input block
    // is read before its output is written.
    std::uint8_t chain[BlockSize];
    std::memcpy(chain, iv, BlockSize);
    for (; blocks; --blocks, in += BlockSize, out += BlockSize) {
        XorBlock<BlockSize>(chain, in);
        encrypt(chain, chain);
        std::memcpy(out, chain, BlockSize);
    }
    std::memcpy(iv, chain, BlockSize);
}

template <std::size_t BlockSize, class Decrypt>
void CbcDecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv, const Decrypt& decrypt) {
    // cipherText keeps a copy of the input block, because writing out overwrites it when out
    // equals in, and the next block's chain needs it.
    std::uint8_t chain[BlockSize], cipherText[BlockSize], plainText[BlockSize];
    std::memcpy(chain, iv, BlockSize);
    for (; blocks; --blocks, in += BlockSize, out += BlockSize) {
        std::memcpy(cipherText, in, BlockSize);
        decrypt(cipherText, plainText);
        XorBlock<BlockSize>(plainText, chain);
        std::memcpy(out, plainText, BlockSize);
        std::memcpy(chain, cipherText, BlockSize);
    }
    // As in encryption, the IV ends as the last ciphertext block, so a later call continues the
    // chain.
    std::memcpy(iv, chain, BlockSize);
    SecureZeroMemory(plainText, sizeof plainText);
}
