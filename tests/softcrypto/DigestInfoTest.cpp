/*
 * Tests BuildDigestInfo, which wraps a hash in the DigestInfo prefix of its algorithm: signatures
 * made with the library's RSA engine over the wrapped hashes must verify in OpenSSL, and unknown
 * algorithms, wrong hash lengths, small buffers and null pointers are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "softcrypto/OpenSslOracle.h"
#include "softcrypto/SoftCrypto.h"

namespace {

// Builds into a buffer of the largest size, with length passed in as capacity and read back as the
// size written.
Bytes DigestInfo(STDALGID algId, const Bytes& hash) {
    Bytes output(kMaxDigestInfoLength);
    std::uint32_t length = kMaxDigestInfoLength;
    EXPECT_EQ(BuildDigestInfo(algId, hash.data(), static_cast<std::uint32_t>(hash.size()),
                              output.data(), &length),
              QXR_OK);
    output.resize(length);
    return output;
}

}  // namespace

// Each hash is wrapped, padded and signed by us and checked by OpenSSL, which builds the
// DigestInfo from its own table; SM3 is signed bare.
TEST(DigestInfo, SignaturesVerifyWithOpenSsl) {
    const RsaKeyItems key = GenerateOpenSslKey(1024);
    ISoftAsymCrypt* engine = nullptr;
    ASSERT_EQ(CreateIAsymCrypt(STD_ALG_RSA_1024, &engine), QXR_OK);
    // The OpenSSL key's private parts, in the form ImportKey takes.
    const Bytes tlv = PrivateKeyTlv(key);
    ASSERT_EQ(engine->ImportKey(tlv.data(), static_cast<std::uint32_t>(tlv.size())), QXR_OK);

    struct Case {
        STDALGID algId;
        const EVP_MD* md;  // null: SM3, whose hash is signed without a prefix
        std::size_t length;
        std::size_t prefixLength;
    };
    // Prefix lengths are those of the DER DigestInfo headers: 18 for MD5, 15 for SHA-1, 19 for
    // SHA-256 and SHA-512; the 36-byte MD5 and SHA-1 concatenation gets none.
    const Case cases[] = {
        {STD_ALG_MD5, EVP_md5(), 16, 18},
        {STD_ALG_SHA1, EVP_sha1(), 20, 15},
        {STD_ALG_SHA256, EVP_sha256(), 32, 19},
        {STD_ALG_SHA512, EVP_sha512(), 64, 19},
        {STD_ALG_SSL3_SHAMD5, EVP_md5_sha1(), 36, 0},
        {STD_ALG_SM3, nullptr, 32, 0},
    };
    const Bytes message = RandomBytes(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algId);
        const Bytes hash =
            c.md ? OpenSslDigest(EVP_MD_get0_name(c.md), message) : OpenSslDigest("SM3", message);
        ASSERT_EQ(hash.size(), c.length);
        const Bytes digestInfo = DigestInfo(c.algId, hash);
        EXPECT_EQ(digestInfo.size(), c.prefixLength + c.length);
        // The hash ends the output, after any prefix.
        EXPECT_TRUE(std::equal(hash.begin(), hash.end(), digestInfo.end() - c.length));

        // Padding fills the 128 bytes of a 1024-bit modulus.
        Bytes block(128);
        ASSERT_EQ(Pkcs1V15Encode(digestInfo.data(), static_cast<std::uint32_t>(digestInfo.size()),
                                 1, 128, block.data()),
                  QXR_OK);
        Bytes signature(128);
        ASSERT_EQ(engine->PriKeyOperation(block.data(), 128, signature.data()), QXR_OK);
        // Recovering the signed data checks the exact bytes that were padded, which also covers
        // the cases with no prefix.
        EXPECT_EQ(OpenSslVerifyRecover(key.pkey.get(), signature), digestInfo);
        // Only cases with an OpenSSL digest are also verified with OpenSSL building its own
        // DigestInfo.
        if (c.md) {
            EXPECT_TRUE(OpenSslVerifyDigest(key.pkey.get(), c.md, hash, signature));
        }
    }
    engine->Release();
}

TEST(DigestInfo, RefusesWhatItCannotWrap) {
    const Bytes hash = RandomBytes(64);
    Bytes output(kMaxDigestInfoLength, 0xAB);
    std::uint32_t length = kMaxDigestInfoLength;
    EXPECT_EQ(BuildDigestInfo(STD_ALG_DES, hash.data(), 20, output.data(), &length),
              QXR_INVALID_PARAM);
    // A refusal also sets length to 0.
    EXPECT_EQ(length, 0u);
    length = kMaxDigestInfoLength;
    EXPECT_EQ(BuildDigestInfo(STD_ALG_SHA1, hash.data(), 19, output.data(), &length),
              QXR_INVALID_PARAM);
    EXPECT_EQ(length, 0u);
    length = 34;
    // SHA-1 needs 15 + 20 = 35 bytes, so 34 is too small, and length reports the 35 needed.
    EXPECT_EQ(BuildDigestInfo(STD_ALG_SHA1, hash.data(), 20, output.data(), &length),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 35u);
    // No refused call writes into output.
    EXPECT_EQ(output, Bytes(kMaxDigestInfoLength, 0xAB));
    EXPECT_EQ(BuildDigestInfo(STD_ALG_SHA1, nullptr, 20, output.data(), &length),
              QXR_INVALID_PARAM);
    EXPECT_EQ(BuildDigestInfo(STD_ALG_SHA1, hash.data(), 20, nullptr, &length), QXR_INVALID_PARAM);
    EXPECT_EQ(BuildDigestInfo(STD_ALG_SHA1, hash.data(), 20, output.data(), nullptr),
              QXR_INVALID_PARAM);
}
