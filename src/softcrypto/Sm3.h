// SM3 (GB/T 32905).
#pragma once

#include <bit>

#include "softcrypto/BlockHash.h"

class CSM3 final : public CBlockHash<CSM3, 64, 8, std::endian::big> {
public:
    static constexpr std::size_t kDigestLength = 32;

    CSM3() { Init(); }
    ~CSM3() override;
    void Init() override;
    void Final(std::uint8_t* digest) override;

private:
    friend class CBlockHash<CSM3, 64, 8, std::endian::big>;
    // Called by the befriended base with whole 64-byte blocks.
    void _CompressBlocks(const std::uint8_t* blocks, std::size_t count);

    // Chaining words that _CompressBlocks updates and Final outputs big-endian.
    std::uint32_t m_state[8];
};
