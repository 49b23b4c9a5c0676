// SHA-512 (FIPS 180-4).
#pragma once

#include <bit>

#include "softcrypto/BlockHash.h"

// The friend declaration below lets this base call the private _CompressBlocks.
class CSHA512 final : public CBlockHash<CSHA512, 128, 16, std::endian::big> {
public:
    static constexpr std::size_t kDigestLength = 64;

    CSHA512() { Init(); }
    ~CSHA512() override;
    void Init() override;
    void Final(std::uint8_t* digest) override;

private:
    friend class CBlockHash<CSHA512, 128, 16, std::endian::big>;
    void _CompressBlocks(const std::uint8_t* blocks, std::size_t count);

    // The chaining state, zeroed by both Final and the destructor.
    std::uint64_t m_state[8];
};
