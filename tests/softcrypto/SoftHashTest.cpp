/*
 * Checks the ISoftHash engines made by CreateISoftHash against published digests and against
 * OpenSSL. Each test follows one order of calls: create, Update any number of times, then Final
 * into a buffer of SoftHashDigestLength bytes, with Init starting a new message. The parameterised
 * tests run on both CryptoPath settings, which ScopedCryptoPath holds for the whole test. Further
 * tests cover restarting after Final, the digest length table, refused identifiers and agreement
 * between the two SHA-512 compression routines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "CryptoTestSupport.h"
#include "softcrypto/CpuFeatures.h"
#include "softcrypto/Sha512Simd.h"
#include "softcrypto/SoftHash.h"

namespace {

// Creation is checked in place; the pointer then owns the engine.
SoftHashPtr MakeHash(STDALGID algId) {
    ISoftHash* hash = nullptr;
    EXPECT_EQ(CreateISoftHash(algId, &hash), QXR_OK);
    return SoftHashPtr(hash);
}

Bytes Digest(ISoftHash& hash, STDALGID algId) {
    // The buffer takes the digest length of the identifier, the number of bytes Final writes.
    Bytes digest(SoftHashDigestLength(algId));
    hash.Final(digest.data());
    return digest;
}

// Hashes data in pieces whose sizes cycle through the given list.
Bytes DigestInPieces(STDALGID algId, const Bytes& data, const std::vector<std::size_t>& sizes) {
    SoftHashPtr hash = MakeHash(algId);
    std::size_t done = 0;
    for (std::size_t i = 0; done < data.size(); ++i) {
        // The last piece is cut to what remains: sizes {3, 200} over 250 bytes give pieces of 3,
        // 200, 3 and 44. Sizes must not be empty, and empty data makes no Update call at all.
        const std::size_t piece = std::min(sizes[i % sizes.size()], data.size() - done);
        hash->Update(data.data() + done, static_cast<std::uint32_t>(piece));
        done += piece;
    }
    return Digest(*hash, algId);
}

struct HashAlgorithm {
    STDALGID id;
    const char* openSslName;
};

// Pairs each identifier with the name OpenSslDigest takes for the same digest.
constexpr HashAlgorithm kAlgorithms[] = {
    {STD_ALG_MD5, "MD5"},   {STD_ALG_SSL3_SHAMD5, "MD5-SHA1"}, {STD_ALG_SM3, "SM3"},
    {STD_ALG_SHA1, "SHA1"}, {STD_ALG_SHA256, "SHA256"},        {STD_ALG_SHA512, "SHA512"},
};

// The message is fed repeat times in a row, each as its own Update.
struct PublishedVector {
    STDALGID id;
    std::string_view message;
    std::size_t repeat;
    std::string_view digest;
};

// 56 characters, 448 bits; k896 is 112 characters, 896 bits, split over two literals.
constexpr std::string_view k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr std::string_view k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
    "pqrsmnopqrstnopqrstu";

// RFC 1321, FIPS 180 examples, GB/T 32905 examples.
constexpr PublishedVector kVectors[] = {
    {STD_ALG_MD5, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {STD_ALG_MD5, "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {STD_ALG_MD5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {STD_ALG_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {STD_ALG_MD5, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {STD_ALG_SHA1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {STD_ALG_SHA1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {STD_ALG_SHA1, k448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {STD_ALG_SHA1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {STD_ALG_SHA256, "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {STD_ALG_SHA256, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {STD_ALG_SHA256, k448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {STD_ALG_SHA256, "a", 1000000,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {STD_ALG_SHA512, "abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
     "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {STD_ALG_SHA512, k896, 1,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
     "5433ac7d329eeb6dd26545e96e55b874be909"},
    {STD_ALG_SHA512, "a", 1000000,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce57"
     "7c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    {STD_ALG_SM3, "abc", 1, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {STD_ALG_SM3, "abcd", 16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
};

class SoftHashPathTest : public testing::TestWithParam<CryptoPath> {
protected:
    // Holds the parameter's path for the life of each test.
    ScopedCryptoPath m_path{GetParam()};
};

}  // namespace

TEST_P(SoftHashPathTest, PublishedVectors) {
    for (const auto& vector : kVectors) {
        SCOPED_TRACE(std::to_string(vector.id) + " \"" + std::string(vector.message) + "\" x" +
                     std::to_string(vector.repeat));
        SoftHashPtr hash = MakeHash(vector.id);
        // For a repeat of 1000000 of "a", each Update brings one byte, so the engine must buffer
        // partial blocks a byte at a time.
        for (std::size_t i = 0; i < vector.repeat; ++i)
            hash->Update(reinterpret_cast<const std::uint8_t*>(vector.message.data()),
                         static_cast<std::uint32_t>(vector.message.size()));
        EXPECT_EQ(ToHex(Digest(*hash, vector.id)), vector.digest);
    }
}

// Lengths around the block and padding boundaries, in one piece and split every way.
TEST_P(SoftHashPathTest, MatchesOpenSslWhateverThePieces) {
    const std::vector<std::vector<std::size_t>> splits = {{1},   {63},  {64},  {65},
                                                          {127}, {128}, {129}, {3, 200, 1, 64, 17}};
    for (const auto& algorithm : kAlgorithms) {
        // 55 and 56 straddle the largest message whose padding fits one 64-byte block (64 − 8 − 1
        // = 55); 111 and 112 do the same for 128-byte blocks (128 − 16 − 1 = 111).
        for (std::size_t length : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000, 4113}) {
            SCOPED_TRACE(std::string(algorithm.openSslName) + " length " + std::to_string(length));
            const Bytes data = RandomBytes(length, static_cast<std::uint32_t>(length));
            const Bytes expected = OpenSslDigest(algorithm.openSslName, data);
            // The whole input as one piece; a piece size of zero would never advance, so the empty
            // input gets size 1, which is never used.
            EXPECT_EQ(DigestInPieces(algorithm.id, data, {length ? length : 1}), expected);
            for (const auto& sizes : splits)
                EXPECT_EQ(DigestInPieces(algorithm.id, data, sizes), expected);
        }
    }
}

// CryptoPathName names each instance after its path.
INSTANTIATE_TEST_SUITE_P(Paths, SoftHashPathTest,
                         testing::Values(CryptoPath::Hardware, CryptoPath::Portable),
                         CryptoPathName);

TEST(SoftHash, EngineRestartsCleanlyAfterFinal) {
    const Bytes data = RandomBytes(300, 7);
    for (const auto& algorithm : kAlgorithms) {
        SCOPED_TRACE(algorithm.openSslName);
        SoftHashPtr hash = MakeHash(algorithm.id);
        // A zero length and a null pointer must both add nothing: the digest must equal that of no
        // data.
        hash->Update(data.data(), 0);
        hash->Update(nullptr, 5);
        EXPECT_EQ(Digest(*hash, algorithm.id), OpenSslDigest(algorithm.openSslName, {}));

        hash->Init();
        hash->Update(data.data(), 100);
        // The second Init must drop the first 100 bytes, so first is the digest of data alone.
        hash->Init();  // drops the data so far
        hash->Update(data.data(), static_cast<std::uint32_t>(data.size()));
        const Bytes first = Digest(*hash, algorithm.id);
        EXPECT_EQ(first, OpenSslDigest(algorithm.openSslName, data));

        // After Final and Init the engine must give the same digest again, so nothing of the last
        // message stays behind.
        hash->Init();
        hash->Update(data.data(), static_cast<std::uint32_t>(data.size()));
        EXPECT_EQ(Digest(*hash, algorithm.id), first);
    }
}

TEST(SoftHash, DigestLengths) {
    // 36 bytes is an MD5 digest of 16 and a SHA-1 digest of 20 side by side; a cipher identifier
    // and 0 give length 0.
    const std::pair<STDALGID, std::size_t> lengths[] = {
        {STD_ALG_MD5, 16},    {STD_ALG_SSL3_SHAMD5, 36}, {STD_ALG_SM3, 32}, {STD_ALG_SHA1, 20},
        {STD_ALG_SHA256, 32}, {STD_ALG_SHA512, 64},      {STD_ALG_SM4, 0},  {0, 0},
    };
    for (auto [id, length] : lengths) EXPECT_EQ(SoftHashDigestLength(id), length) << id;
}

TEST(SoftHash, UnknownIdentifiersAreRefusedAndLeaveTheOutputAlone) {
    for (STDALGID id : {0u, STD_ALG_DES, STD_ALG_RSA_1024, 1026u, 1033u}) {
        // A sentinel pointer shows that a refused creation leaves the output as it was.
        ISoftHash* untouched = reinterpret_cast<ISoftHash*>(0x1234);
        EXPECT_EQ(CreateISoftHash(id, &untouched), QXR_ALG_NOT_SUPPORTED) << id;
        EXPECT_EQ(untouched, reinterpret_cast<ISoftHash*>(0x1234));
    }
    // A null output pointer is refused rather than written.
    EXPECT_EQ(CreateISoftHash(STD_ALG_SHA1, nullptr), QXR_INVALID_PARAM);
}

// The hash runs on one SHA-512 schedule, which the OpenSSL comparisons above check; the
// other must give the same chaining values, for one block and for pairs with one left over.
TEST(SoftHash, Sha512SchedulesAgree) {
    // Both routines need their own instruction sets, so the test is skipped unless all these
    // features are present.
    const unsigned needed = CPU_FEATURE_AVX2_BMI2 | CPU_FEATURE_AVX512VL;
    if ((CpuFeaturesPresent() & needed) != needed) GTEST_SKIP() << "no AVX2 or AVX-512VL";
    for (std::size_t blocks = 1; blocks <= 5; ++blocks) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        const Bytes data = RandomBytes(128 * blocks, static_cast<std::uint32_t>(blocks));
        std::uint64_t avx2[8], avx512[8];
        // The same arbitrary starting state for both routines; only equality between them is
        // checked, not a known digest.
        for (int i = 0; i < 8; ++i) avx2[i] = avx512[i] = 0x0123456789abcdefULL * (i + 1);
        Sha512CompressAvx2(avx2, data.data(), blocks);
        Sha512CompressAvx512(avx512, data.data(), blocks);
        EXPECT_TRUE(std::equal(avx2, avx2 + 8, avx512));
    }
}
