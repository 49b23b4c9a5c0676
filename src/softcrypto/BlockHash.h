// The block buffering and the length padding shared by the hashes built on a compression
// function. Whole blocks of the caller's data go to the compression function in place;
// only a partial block is copied.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/SecureMemory.h"
#include "softcrypto/SoftHash.h"
#include "softcrypto/WordOps.h"

// Engine provides void _CompressBlocks(const std::uint8_t* blocks, std::size_t count).
// The message bit length closes the padding in LengthBytes bytes of the given byte order.
template <class Engine, std::size_t BlockSize, std::size_t LengthBytes, std::endian LengthOrder>
class CBlockHash : public ISoftHash {
public:
    ~CBlockHash() override { SecureZeroMemory(m_block, sizeof m_block); }

    void Update(const std::uint8_t* data, std::uint32_t length) override {
        if (!data || !length) return;
        m_qwByteCount += length;
        std::size_t left = length;
        if (m_dwBuffered) {
            const std::size_t take = std::min(left, BlockSize - m_dwBuffered);
            std::memcpy(m_block + m_dwBuffered, data, take);
            m_dwBuffered += static_cast<std::uint32_t>(take);
            data += take;
            left -= take;
            if (m_dwBuffered < BlockSize) return;
            _Engine()._CompressBlocks(m_block, 1);
            m_dwBuffered = 0;
        }
        if (const std::size_t blocks = left / BlockSize) {
            _Engine()._CompressBlocks(data, blocks);
            data += blocks * BlockSize;
            left -= blocks * BlockSize;
        }
        if (left) std::memcpy(m_block, data, left);
        m_dwBuffered = static_cast<std::uint32_t>(left);
    }

protected:
    void _Restart() {
        m_qwByteCount = 0;
        m_dwBuffered = 0;
    }

    // Appends 0x80, zeros and the bit length, and compresses the last block or two; the
    // buffer is wiped afterwards.
    void _Finish() {
        std::uint8_t* block = m_block;
        block[m_dwBuffered++] = 0x80;
        if (m_dwBuffered > BlockSize - LengthBytes) {
            std::memset(block + m_dwBuffered, 0, BlockSize - m_dwBuffered);
            _Engine()._CompressBlocks(block, 1);
            m_dwBuffered = 0;
        }
        std::memset(block + m_dwBuffered, 0, BlockSize - m_dwBuffered);
        const std::uint64_t bits = m_qwByteCount << 3;
        std::uint8_t* length = block + BlockSize - 8;
        if constexpr (LengthOrder == std::endian::big) {
            StoreBE64(length, bits);
            if constexpr (LengthBytes > 8)
                block[BlockSize - 9] = static_cast<std::uint8_t>(m_qwByteCount >> 61);
        } else {
            static_assert(LengthBytes == 8);
            StoreLE64(length, bits);
        }
        _Engine()._CompressBlocks(block, 1);
        SecureZeroMemory(m_block, sizeof m_block);
        _Restart();
    }

private:
    Engine& _Engine() { return static_cast<Engine&>(*this); }

    std::uint8_t m_block[BlockSize];
    std::uint64_t m_qwByteCount = 0;
    std::uint32_t m_dwBuffered = 0;
};
