// The PKCS#1 v1.5 block an RSA key signs: type 1 over the DigestInfo of a hash.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "softcrypto/DigestInfo.h"
#include "softcrypto/Pkcs1V15.h"

// Builds the DigestInfo of hash for hashAlgId, then encodes it as a type-1 block of modulusLength
// bytes; a failing step only adds a nonfatal test failure, and the block is still returned.
inline std::vector<std::uint8_t> SignatureBlock(STDALGID hashAlgId,
                                                const std::vector<std::uint8_t>& hash,
                                                std::uint32_t modulusLength) {
    std::uint8_t info[kMaxDigestInfoLength];
    // Goes in as the buffer's room and comes back as the DigestInfo's length.
    std::uint32_t infoLength = sizeof info;
    EXPECT_EQ(BuildDigestInfo(hashAlgId, hash.data(), static_cast<std::uint32_t>(hash.size()), info,
                              &infoLength),
              QXR_OK);
    std::vector<std::uint8_t> block(modulusLength);
    EXPECT_EQ(
        Pkcs1V15Encode(info, infoLength, kPkcs1BlockTypeSignature, modulusLength, block.data()),
        QXR_OK);
    return block;
}
