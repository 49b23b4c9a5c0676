// MD5 (RFC 1321).
#pragma once

#include <bit>

#include "softcrypto/BlockHash.h"

class CMD5 final : public CBlockHash<CMD5, 64, 8, std::endian::little> {
public:
    static constexpr std::size_t kDigestLength = 16;

    CMD5() { Init(); }
    ~CMD5() override;
    void Init() override;
    void Final(std::uint8_t* digest) override;

private:
    friend class CBlockHash<CMD5, 64, 8, std::endian::little>;
    void _CompressBlocks(const std::uint8_t* blocks, std::size_t count);

    // The chaining words a, b, c and d: loaded by Init, which the constructor calls, and zeroed by
    // Final and by the destructor.
    std::uint32_t m_state[4];
};
