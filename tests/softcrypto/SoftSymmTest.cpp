/*
 * Tests the software block-cipher entry points SoftSymmEncrypt and SoftSymmDecrypt, and the
 * held-key class CSoftSymmKey, for DES, two- and three-key triple DES, AES and SM4 in ECB and CBC.
 * Each call goes through RunCipher, which prefills the output and passes an IV buffer that the
 * entry point updates in place, so tests can see both the result and the chained IV. The results
 * are checked against fixed published vectors, against OpenSSL on random data, against themselves
 * when split into single-block calls or run in place, and against the expected status for bad key
 * lengths, partial blocks, empty input and unsupported algorithms. The parameterised tests run
 * once for each of the Hardware and Portable paths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "CryptoTestSupport.h"
#include "softcrypto/SoftSymm.h"

namespace {

// Everything one entry-point call leaves behind, so a test can check the status, the written bytes
// and the updated IV together.
struct CipherResult {
    QXR status;
    // Prefilled with 0xA5 before the call, so a refused call can be seen to have written nothing.
    Bytes output;
    // Empty means ECB; for CBC it holds the IV going in and whatever the entry point leaves in
    // that buffer coming out.
    Bytes iv;
};

// One call of the entry point; iv empty for ECB.
CipherResult RunCipher(bool encrypt, STDALGID algId, const Bytes& key, const Bytes& input, Bytes iv,
                       std::size_t keyLength) {
    // The IV is moved into the result before the call, so the entry point writes its chained IV
    // straight into result.iv.
    CipherResult result{0, Bytes(input.size(), 0xA5), std::move(iv)};
    auto* function = encrypt ? SoftSymmEncrypt : SoftSymmDecrypt;
    // keyLength is passed apart from key.size() so tests can claim a length shorter than the
    // buffer, and an empty key or IV becomes a null pointer rather than the data pointer of an
    // empty vector.
    result.status =
        function(algId, key.empty() ? nullptr : key.data(), static_cast<std::uint32_t>(keyLength),
                 input.data(), static_cast<std::uint32_t>(input.size()), result.output.data(),
                 result.iv.empty() ? nullptr : result.iv.data());
    return result;
}

// Reports the key's own size as its length; the default empty IV selects ECB.
CipherResult Encrypt(STDALGID algId, const Bytes& key, const Bytes& input, Bytes iv = {}) {
    return RunCipher(true, algId, key, input, std::move(iv), key.size());
}

CipherResult Decrypt(STDALGID algId, const Bytes& key, const Bytes& input, Bytes iv = {}) {
    return RunCipher(false, algId, key, input, std::move(iv), key.size());
}

// Pairs one algorithm id and key length with the OpenSSL cipher names that should give the same
// output, with blockSize used to size IVs and data.
struct CipherAlgorithm {
    STDALGID id;
    std::size_t keyLength;
    std::size_t blockSize;
    const char* openSslEcb;
    const char* openSslCbc;
};

// Single DES is compared with triple DES under three equal keys.
constexpr CipherAlgorithm kCiphers[] = {
    {STD_ALG_DES, 8, 8, "DES-EDE3-ECB", "DES-EDE3-CBC"},
    {STD_ALG_3DES_112, 16, 8, "DES-EDE-ECB", "DES-EDE-CBC"},
    {STD_ALG_3DES, 16, 8, "DES-EDE-ECB", "DES-EDE-CBC"},
    {STD_ALG_3DES, 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC"},
    {STD_ALG_AES_128, 16, 16, "AES-128-ECB", "AES-128-CBC"},
    {STD_ALG_AES_192, 24, 16, "AES-192-ECB", "AES-192-CBC"},
    {STD_ALG_AES_256, 32, 16, "AES-256-ECB", "AES-256-CBC"},
    {STD_ALG_SM4, 16, 16, "SM4-ECB", "SM4-CBC"},
};

// Builds a trace label from the numeric id and the key length, such as the id followed by "/24"
// for three-key triple DES.
std::string Describe(const CipherAlgorithm& cipher) {
    return std::to_string(cipher.id) + "/" + std::to_string(cipher.keyLength);
}

// Only single DES needs a changed key: its 8 bytes are repeated into 24, because EDE with three
// equal keys reduces to one DES pass. Every other cipher passes its key unchanged.
Bytes OpenSslKey(const CipherAlgorithm& cipher, const Bytes& key) {
    if (cipher.id != STD_ALG_DES) return key;
    Bytes tripled;
    for (int i = 0; i < 3; ++i) tripled.insert(tripled.end(), key.begin(), key.end());
    return tripled;
}

// All fields are hex text; an empty iv means the vector is run in ECB, a non-empty one in CBC.
struct PublishedVector {
    STDALGID id;
    std::string_view key, iv, plainText, cipherText;
};

// FIPS 46 / SP 800-67 examples, FIPS 197 appendix C, SP 800-38A F.1 and F.2, GB/T 32907.
constexpr std::string_view kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// Every entry with an IV is AES, so the last-block check in PublishedVectors can assume a 16-byte
// block.
constexpr PublishedVector kVectors[] = {
    {STD_ALG_DES, "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
    {STD_ALG_DES, "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
    {STD_ALG_3DES, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    {STD_ALG_AES_128, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {STD_ALG_AES_192, "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {STD_ALG_AES_256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {STD_ALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c", "", kSp80038aPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {STD_ALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {STD_ALG_AES_192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {STD_ALG_AES_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {STD_ALG_SM4, "0123456789abcdeffedcba9876543210", "", "0123456789abcdeffedcba9876543210",
     "681edf34d206965e86b3e94f536e4246"},
};

// Fixture for the tests run once per CryptoPath value listed in INSTANTIATE_TEST_SUITE_P.
class SoftSymmPathTest : public testing::TestWithParam<CryptoPath> {
protected:
    // Constructed from the test's parameter and kept for as long as each test's fixture lives.
    ScopedCryptoPath m_path{GetParam()};
};

}  // namespace

// Each vector is encrypted and then decrypted from its expected cipher text, so a wrong decryption
// cannot hide behind a correct encryption.
TEST_P(SoftSymmPathTest, PublishedVectors) {
    for (const auto& vector : kVectors) {
        SCOPED_TRACE(std::to_string(vector.id) + " key " + std::string(vector.key));
        const Bytes key = FromHex(vector.key), iv = FromHex(vector.iv);
        const CipherResult encrypted = Encrypt(vector.id, key, FromHex(vector.plainText), iv);
        ASSERT_EQ(encrypted.status, QXR_OK);
        EXPECT_EQ(ToHex(encrypted.output), vector.cipherText);
        const CipherResult decrypted = Decrypt(vector.id, key, FromHex(vector.cipherText), iv);
        ASSERT_EQ(decrypted.status, QXR_OK);
        EXPECT_EQ(ToHex(decrypted.output), vector.plainText);
        // In CBC both directions leave the last cipher-text block in the IV buffer: for encryption
        // it is the last output block, for decryption the last input block.
        if (!iv.empty()) {
            // 32 hex characters are one 16-byte block; for a 128-character cipher text the
            // substring starts at character 96.
            const std::string_view lastBlock =
                vector.cipherText.substr(vector.cipherText.size() - 32);
            EXPECT_EQ(ToHex(encrypted.iv), lastBlock);
            EXPECT_EQ(ToHex(decrypted.iv), lastBlock);
        }
    }
}

// GB/T 32907's second example: the first example's plain text encrypted 1 000 000 times.
TEST(SoftSymm, Sm4MillionTimes) {
    CSoftSymmKey key;
    const Bytes keyBytes = FromHex("0123456789abcdeffedcba9876543210");
    ASSERT_EQ(key.SetKey(STD_ALG_SM4, keyBytes.data(), 16), QXR_OK);
    // The plain text of this example equals the key bytes, so the block starts as a copy of the
    // key.
    Bytes block = keyBytes;
    // Input and output are the same buffer and the IV is null, so each pass is one ECB block
    // encrypted in place, fed back into the next pass.
    for (int i = 0; i < 1000000; ++i) key.Encrypt(block.data(), 16, block.data(), nullptr);
    EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

// Random keys and data of 1, 2, 7, 8, 9, 16 and 17 blocks, both modes, both directions.
TEST_P(SoftSymmPathTest, MatchesOpenSsl) {
    // Incremented before every RandomBytes call, so each key, IV and data buffer in the loop is
    // drawn from a distinct seed.
    std::uint32_t seed = 1;
    for (const auto& cipher : kCiphers) {
        // Block counts around 8 and 16 are included; with a 16-byte block, 17 blocks is 272 bytes
        // of data.
        for (std::size_t blocks : {1, 2, 7, 8, 9, 16, 17}) {
            SCOPED_TRACE(Describe(cipher) + " blocks " + std::to_string(blocks));
            const Bytes key = RandomBytes(cipher.keyLength, ++seed);
            const Bytes iv = RandomBytes(cipher.blockSize, ++seed);
            const Bytes data = RandomBytes(blocks * cipher.blockSize, ++seed);
            const Bytes openSslKey = OpenSslKey(cipher, key);

            EXPECT_EQ(Encrypt(cipher.id, key, data).output,
                      OpenSslCipher(cipher.openSslEcb, openSslKey, {}, data, true));
            // ECB decryption is checked by feeding the random data in as cipher text; it needs no
            // real cipher text, only the same output as OpenSSL.
            EXPECT_EQ(Decrypt(cipher.id, key, data).output,
                      OpenSslCipher(cipher.openSslEcb, openSslKey, {}, data, false));

            // OpenSSL's CBC output is the reference for both directions: it is compared with our
            // encryption and then fed back to our decryption.
            const Bytes cbc = OpenSslCipher(cipher.openSslCbc, openSslKey, iv, data, true);
            // The last cipher-text block is what both directions should leave in the IV buffer.
            const Bytes lastBlock(cbc.end() - static_cast<long>(cipher.blockSize), cbc.end());
            const CipherResult encrypted = Encrypt(cipher.id, key, data, iv);
            EXPECT_EQ(encrypted.output, cbc);
            EXPECT_EQ(encrypted.iv, lastBlock);
            const CipherResult decrypted = Decrypt(cipher.id, key, cbc, iv);
            EXPECT_EQ(decrypted.output, data);
            EXPECT_EQ(decrypted.iv, lastBlock);
        }
    }
}

// One call over many blocks, the same blocks one call each with the IV buffer carried
// along, and the output written over the input: all agree.
TEST_P(SoftSymmPathTest, ChainsAcrossCallsAndWorksInPlace) {
    for (const auto& cipher : kCiphers) {
        SCOPED_TRACE(Describe(cipher));
        const Bytes key = RandomBytes(cipher.keyLength, 11);
        const Bytes data = RandomBytes(11 * cipher.blockSize, 12);
        for (bool encrypt : {true, false}) {
            for (bool cbc : {false, true}) {
                const Bytes iv = cbc ? RandomBytes(cipher.blockSize, 13) : Bytes{};
                const CipherResult whole = RunCipher(encrypt, cipher.id, key, data, iv, key.size());
                ASSERT_EQ(whole.status, QXR_OK);

                // chain starts as the IV and takes each call's updated IV, so the next block
                // continues the CBC chain; in ECB it stays empty and every call gets a null IV.
                Bytes pieces, chain = iv;
                for (std::size_t at = 0; at < data.size(); at += cipher.blockSize) {
                    const Bytes block(data.begin() + static_cast<long>(at),
                                      data.begin() + static_cast<long>(at + cipher.blockSize));
                    CipherResult part =
                        RunCipher(encrypt, cipher.id, key, block, chain, key.size());
                    pieces.insert(pieces.end(), part.output.begin(), part.output.end());
                    chain = part.iv;
                }
                EXPECT_EQ(pieces, whole.output);
                // After the last block the carried IV must equal the one left by the single call
                // over all 11 blocks.
                EXPECT_EQ(chain, whole.iv);

                // Separate copies, because the in-place call overwrites both the data and the IV
                // buffer.
                Bytes inPlace = data, inPlaceIv = iv;
                auto* function = encrypt ? SoftSymmEncrypt : SoftSymmDecrypt;
                // The same pointer is passed as input and output, so the cipher must read each
                // block before it writes over it.
                ASSERT_EQ(function(cipher.id, key.data(), static_cast<std::uint32_t>(key.size()),
                                   inPlace.data(), static_cast<std::uint32_t>(inPlace.size()),
                                   inPlace.data(), cbc ? inPlaceIv.data() : nullptr),
                          QXR_OK);
                EXPECT_EQ(inPlace, whole.output);
                EXPECT_EQ(inPlaceIv, whole.iv);
            }
        }
    }
}

// CryptoPathName names each instance after its path, so every parameterised test appears once per
// path.
INSTANTIATE_TEST_SUITE_P(Paths, SoftSymmPathTest,
                         testing::Values(CryptoPath::Hardware, CryptoPath::Portable),
                         CryptoPathName);

// k1k2k1 is the 16-byte key with its first 8 bytes appended, the three-key form of a two-key
// triple-DES key.
TEST(SoftSymm, TripleDesKeyBlocks) {
    const Bytes k1k2 = RandomBytes(16, 21);
    Bytes k1k2k1 = k1k2;
    k1k2k1.insert(k1k2k1.end(), k1k2.begin(), k1k2.begin() + 8);
    const Bytes data = RandomBytes(32, 22);
    const Bytes expected = Encrypt(STD_ALG_3DES, k1k2k1, data).output;
    // Both ids must accept a 16-byte key and a 24-byte key whose third part equals the first, and
    // all four calls must give the same output.
    EXPECT_EQ(Encrypt(STD_ALG_3DES_112, k1k2, data).output, expected);
    EXPECT_EQ(Encrypt(STD_ALG_3DES, k1k2, data).output, expected);
    EXPECT_EQ(Encrypt(STD_ALG_3DES_112, k1k2k1, data).output, expected);
}

// A key shorter than its cipher needs, or a triple-DES key of another length than 16 or
// 24, is refused; a longer DES, AES or SM4 key gives its first bytes.
TEST(SoftSymm, KeyLengths) {
    struct Case {
        STDALGID id;
        std::size_t length;
        QXR status;
        std::size_t used;  // leading key bytes the cipher reads
    };
    // The cases show that two-key triple DES takes only 16 or 24 bytes, and that for DES, AES and
    // SM4 any longer length is accepted but only the leading bytes are read.
    const Case cases[] = {
        {STD_ALG_DES, 7, QXR_INVALID_PARAM, 0},
        {STD_ALG_DES, 16, QXR_OK, 8},
        {STD_ALG_3DES_112, 0, QXR_INVALID_PARAM, 0},
        {STD_ALG_3DES_112, 8, QXR_INVALID_PARAM, 0},
        {STD_ALG_3DES_112, 15, QXR_INVALID_PARAM, 0},
        {STD_ALG_3DES_112, 17, QXR_INVALID_PARAM, 0},
        {STD_ALG_3DES_112, 24, QXR_OK, 24},
        {STD_ALG_3DES_112, 25, QXR_INVALID_PARAM, 0},
        {STD_ALG_3DES, 8, QXR_INVALID_PARAM, 0},
        {STD_ALG_3DES, 23, QXR_INVALID_PARAM, 0},
        {STD_ALG_3DES, 32, QXR_INVALID_PARAM, 0},
        {STD_ALG_AES_128, 15, QXR_INVALID_PARAM, 0},
        {STD_ALG_AES_128, 32, QXR_OK, 16},
        {STD_ALG_AES_192, 23, QXR_INVALID_PARAM, 0},
        {STD_ALG_AES_192, 32, QXR_OK, 24},
        {STD_ALG_AES_256, 31, QXR_INVALID_PARAM, 0},
        {STD_ALG_SM4, 15, QXR_INVALID_PARAM, 0},
        {STD_ALG_SM4, 20, QXR_OK, 16},
    };
    // 40 bytes cover the longest claimed length, so each case reads its leading c.length bytes
    // from this one buffer.
    const Bytes longKey = RandomBytes(40, 31);
    const Bytes data = RandomBytes(32, 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " length " + std::to_string(c.length));
        for (bool encrypt : {true, false}) {
            const CipherResult result = RunCipher(encrypt, c.id, longKey, data, {}, c.length);
            EXPECT_EQ(result.status, c.status);
            if (c.status != QXR_OK) {
                EXPECT_EQ(result.output, Bytes(data.size(), 0xA5));  // untouched
                continue;
            }
            // An accepted longer key must act exactly like a key cut to its used bytes.
            const Bytes used(longKey.begin(), longKey.begin() + static_cast<long>(c.used));
            EXPECT_EQ(result.output, RunCipher(encrypt, c.id, used, data, {}, c.used).output);
        }
    }
    // An empty key becomes a null key pointer in RunCipher, and is refused even with a valid
    // claimed length.
    for (const auto& cipher : kCiphers) {
        const Bytes data8 = RandomBytes(16, 33);
        EXPECT_EQ(RunCipher(true, cipher.id, {}, data8, {}, cipher.keyLength).status,
                  QXR_INVALID_PARAM)
            << Describe(cipher);
    }
}

TEST(SoftSymm, PartialBlocksAreRefusedAndNothingIsWritten) {
    const Bytes iv(16, 0x5C);
    // Each length is not a whole number of blocks for its cipher; the SM4 case is expected to
    // return QXR_FAILED, the others QXR_INVALID_PARAM.
    const std::tuple<STDALGID, std::size_t, QXR> cases[] = {
        {STD_ALG_DES, 12, QXR_INVALID_PARAM},    {STD_ALG_3DES_112, 4, QXR_INVALID_PARAM},
        {STD_ALG_3DES, 17, QXR_INVALID_PARAM},   {STD_ALG_AES_128, 24, QXR_INVALID_PARAM},
        {STD_ALG_AES_192, 8, QXR_INVALID_PARAM}, {STD_ALG_AES_256, 31, QXR_INVALID_PARAM},
        {STD_ALG_SM4, 24, QXR_FAILED},
    };
    for (auto [id, length, status] : cases) {
        SCOPED_TRACE(std::to_string(id) + " length " + std::to_string(length));
        for (bool encrypt : {true, false}) {
            const CipherResult result =
                RunCipher(encrypt, id, RandomBytes(32, 41), RandomBytes(length, 42), iv, 24);
            EXPECT_EQ(result.status, status);
            // Neither the output nor the IV may change when the call is refused.
            EXPECT_EQ(result.output, Bytes(length, 0xA5));
            EXPECT_EQ(result.iv, iv);
        }
    }
}

TEST(SoftSymm, EmptyInputSucceedsAndLeavesTheIvAlone) {
    for (const auto& cipher : kCiphers) {
        const Bytes iv(cipher.blockSize, 0x3C);
        for (bool encrypt : {true, false}) {
            // 16 bytes fit the largest block size in kCiphers, and a fresh copy is made for each
            // direction.
            std::uint8_t ivCopy[16];
            std::memcpy(ivCopy, iv.data(), iv.size());
            const Bytes key = RandomBytes(cipher.keyLength, 51);
            auto* function = encrypt ? SoftSymmEncrypt : SoftSymmDecrypt;
            // Null input and output with a zero length must still succeed, and must not touch the
            // IV.
            EXPECT_EQ(function(cipher.id, key.data(), static_cast<std::uint32_t>(key.size()),
                               nullptr, 0, nullptr, ivCopy),
                      QXR_OK)
                << Describe(cipher);
            EXPECT_EQ(Bytes(ivCopy, ivCopy + iv.size()), iv);
        }
    }
}

TEST(SoftSymm, RefusesWhatItCannotRun) {
    const Bytes key = RandomBytes(32, 61), data = RandomBytes(16, 62);
    // Zero is included to check that an id naming no algorithm is refused as unsupported too.
    for (STDALGID id : {STD_ALG_SM1, STD_ALG_SSF33, STD_ALG_SM3, STD_ALG_RSA_1024, 0u}) {
        EXPECT_EQ(Encrypt(id, key, data).status, QXR_NOT_SUPPORTED) << id;
        EXPECT_EQ(Decrypt(id, key, data).status, QXR_NOT_SUPPORTED) << id;
    }
    std::uint8_t out[16];
    // A null input or output with a nonzero length is refused as a bad parameter, not as
    // unsupported.
    EXPECT_EQ(SoftSymmEncrypt(STD_ALG_AES_128, key.data(), 16, nullptr, 16, out, nullptr),
              QXR_INVALID_PARAM);
    EXPECT_EQ(SoftSymmDecrypt(STD_ALG_AES_128, key.data(), 16, data.data(), 16, nullptr, nullptr),
              QXR_INVALID_PARAM);
}

TEST(SoftSymm, HeldKeyCanBeReplacedAndIsDroppedOnAFailedSet) {
    CSoftSymmKey key;
    std::uint8_t block[16] = {};
    // Before any SetKey, the block size reads 0 and cipher calls return QXR_NOT_INITIALIZED.
    EXPECT_EQ(key.BlockSize(), 0u);
    EXPECT_EQ(key.Encrypt(block, 16, block, nullptr), QXR_NOT_INITIALIZED);

    const Bytes desKey = RandomBytes(8, 71), sm4Key = RandomBytes(16, 72);
    const Bytes data = RandomBytes(16, 73);
    ASSERT_EQ(key.SetKey(STD_ALG_DES, desKey.data(), 8), QXR_OK);
    EXPECT_EQ(key.BlockSize(), 8u);
    ASSERT_EQ(key.SetKey(STD_ALG_SM4, sm4Key.data(), 16), QXR_OK);
    EXPECT_EQ(key.BlockSize(), 16u);
    ASSERT_EQ(key.Encrypt(data.data(), 16, block, nullptr), QXR_OK);
    EXPECT_EQ(Bytes(block, block + 16), Encrypt(STD_ALG_SM4, sm4Key, data).output);

    // A 16-byte key is too short for AES-256, so this SetKey fails.
    EXPECT_EQ(key.SetKey(STD_ALG_AES_256, sm4Key.data(), 16), QXR_INVALID_PARAM);
    // The failed SetKey also drops the SM4 key held before it, leaving the object as if it had
    // never been set.
    EXPECT_EQ(key.BlockSize(), 0u);
    EXPECT_EQ(key.Decrypt(data.data(), 16, block, nullptr), QXR_NOT_INITIALIZED);
}
