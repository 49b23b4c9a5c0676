// The SSL3 client-authentication hash: MD5 and SHA-1 of the same data side by side, the
// 16-byte MD5 digest followed by the 20-byte SHA-1 digest.
#pragma once

#include "softcrypto/Md5.h"
#include "softcrypto/Sha1.h"

class CSSL3SHAMD5 final : public ISoftHash {
public:
    static constexpr std::size_t kDigestLength = CMD5::kDigestLength + CSHA1::kDigestLength;

    void Init() override;
    void Update(const std::uint8_t* data, std::uint32_t length) override;
    void Final(std::uint8_t* digest) override;

private:
    CMD5 m_md5;
    CSHA1 m_sha1;
};
