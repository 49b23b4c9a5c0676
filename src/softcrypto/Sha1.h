// SHA-1 (FIPS 180-4); the SHA extensions compress when the processor has them.
#pragma once

#include <bit>

#include "softcrypto/BlockHash.h"

class CSHA1 final : public CBlockHash<CSHA1, 64, 8, std::endian::big> {
public:
    static constexpr std::size_t kDigestLength = 20;

    CSHA1() { Init(); }
    ~CSHA1() override;
    void Init() override;
    void Final(std::uint8_t* digest) override;

private:
    friend class CBlockHash<CSHA1, 64, 8, std::endian::big>;
    void _CompressBlocks(const std::uint8_t* blocks, std::size_t count);

    std::uint32_t m_state[5];
};
