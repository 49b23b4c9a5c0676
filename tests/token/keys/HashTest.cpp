/*
 * Checks the hash objects made by IHash::CreateIHash and the CDigestBase engine on its own, both
 * over a mock device. Digests of six algorithms are compared with OpenSSL's for messages around a
 * 64-byte block, fed in uneven pieces. Table-driven cases walk one hash object through reading its
 * value, Final, setting a value and Duplicate, where each step depends on whether the object is
 * initialised, running or finished. The engine is tested for Digest after Update, Final's length
 * query, and an Init refused while a digest is under way. Hash objects are handed back with
 * Release through HashPtr.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "softcrypto/CryptoTestSupport.h"
#include "token/MockDevice.h"
#include "token/keys/DigestBase.h"
#include "token/keys/IHash.h"

namespace {

// Lets unique_ptr give a hash object back with Release instead of delete.
struct HashRelease {
    void operator()(IHash* hash) const { hash->Release(); }
};
using HashPtr = std::unique_ptr<IHash, HashRelease>;

struct HashAlgorithm {
    STDALGID algId;
    const char* openSslName;
};
// Each id with the OpenSSL digest name that gives its reference value; MD5-SHA1 is the 36-byte MD5
// followed by SHA-1, matched to STD_ALG_SSL3_SHAMD5.
const HashAlgorithm kAlgorithms[] = {
    {STD_ALG_MD5, "MD5"},   {STD_ALG_SSL3_SHAMD5, "MD5-SHA1"}, {STD_ALG_SM3, "SM3"},
    {STD_ALG_SHA1, "SHA1"}, {STD_ALG_SHA256, "SHA256"},        {STD_ALG_SHA512, "SHA512"},
};

// Without the terminator, so "abc" is three bytes.
Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Feeds data in pieces of uneven sizes: 1, 7, 64, 1000, 13, 1, 7, ...
template <typename Feed>
void FeedUnevenly(const Bytes& data, Feed feed) {
    // For 1 << 20 bytes the five sizes repeat many times; min trims the last piece to what is
    // left, and empty data feeds nothing.
    static const std::size_t kPieces[] = {1, 7, 64, 1000, 13};
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t piece = std::min(kPieces[i % std::size(kPieces)], data.size() - at);
        feed(data.data() + at, static_cast<std::uint32_t>(piece));
        at += piece;
    }
}

class HashTest : public testing::Test {
public:
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    HashPtr MakeHash(STDALGID algId) {
        IHash* hash = nullptr;
        EXPECT_EQ(IHash::CreateIHash(&m_device, algId, &hash), QXR_OK);
        EXPECT_EQ(hash->Init(algId), QXR_OK);
        return HashPtr(hash);
    }

    // A null buffer asks for the length; the second call fills the value and may shorten length,
    // hence the resize.
    Bytes ReadValue(IHash* hash) {
        std::uint32_t length = 0;
        EXPECT_EQ(hash->GetParam(STD_HP_HASHVAL, nullptr, &length), QXR_OK);
        Bytes value(length);
        EXPECT_EQ(hash->GetParam(STD_HP_HASHVAL, value.data(), &length), QXR_OK);
        value.resize(length);
        return value;
    }

    testing::NiceMock<MockDevice> m_device;
};

TEST_F(HashTest, EveryAlgorithmAgreesWithOpenSslAtBlockEdgesInUnevenUpdates) {
    // 63, 64 and 65 sit on either side of the 64-byte block of MD5, SHA-1, SHA-256 and SM3; 1 <<
    // 20 spans many blocks, and 0 checks the empty message.
    const std::size_t lengths[] = {0, 1, 63, 64, 65, 1 << 20};
    for (const HashAlgorithm& algorithm : kAlgorithms) {
        for (std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << algorithm.openSslName << " of " << length);
            // The seed is length + 1, so every algorithm hashes the same data for a given length.
            const Bytes data = RandomBytes(length, static_cast<std::uint32_t>(length + 1));
            const Bytes expected = OpenSslDigest(algorithm.openSslName, data);

            HashPtr hash = MakeHash(algorithm.algId);
            FeedUnevenly(data, [&](const std::uint8_t* piece, std::uint32_t size) {
                ASSERT_EQ(hash->Update(piece, size), QXR_OK);
            });
            EXPECT_EQ(ReadValue(hash.get()), expected);

            // The engine alone: the same in one Digest, and through Final.
            CDigestBase engine;
            engine.SetDevice(&m_device);
            ASSERT_EQ(engine.Init(algorithm.algId), QXR_OK);
            Bytes digest(64);
            std::uint32_t digestLength = 64;
            // Update refuses a null pointer even with length 0 (see the end of EngineRules), so an
            // empty message is given to Digest as a pointer to a dummy byte.
            const std::uint8_t nothing = 0;
            ASSERT_EQ(
                engine.Digest(length ? data.data() : &nothing, static_cast<std::uint32_t>(length),
                              digest.data(), &digestLength),
                QXR_OK);
            digest.resize(digestLength);
            EXPECT_EQ(digest, expected);
            EXPECT_EQ(engine.GetHashLen(), expected.size());
        }
    }
}

TEST_F(HashTest, FactoryRefusesUnknownAlgorithmsAndMissingDevices) {
    // One below MD5, one above SHA-512, and SM2, which is not a digest, are all refused; hash
    // starts as a non-null pointer to show that a failed factory clears it.
    for (STDALGID algId : {STD_ALG_MD5 - 1, STD_ALG_SHA512 + 1, STD_ALG_SM2}) {
        IHash* hash = reinterpret_cast<IHash*>(&m_device);
        EXPECT_EQ(IHash::CreateIHash(&m_device, algId, &hash), QXR_ALG_NOT_SUPPORTED) << algId;
        EXPECT_EQ(hash, nullptr);
    }
    IHash* hash = reinterpret_cast<IHash*>(&m_device);
    EXPECT_EQ(IHash::CreateIHash(nullptr, STD_ALG_SHA1, &hash), QXR_INVALID_PARAM);
    EXPECT_EQ(hash, nullptr);
    // A null output pointer is refused as well.
    EXPECT_EQ(IHash::CreateIHash(&m_device, STD_ALG_SHA1, nullptr), QXR_INVALID_PARAM);

    // Made but not initialised: nothing to read yet.
    ASSERT_EQ(IHash::CreateIHash(&m_device, STD_ALG_SHA1, &hash), QXR_OK);
    HashPtr owned(hash);
    std::uint32_t length = 4;
    std::uint8_t out[4];
    // Until Init there is no algorithm to report, and Update fails with a different code,
    // QXR_OBJECT_ERROR.
    EXPECT_EQ(hash->GetParam(STD_HP_ALGID, out, &length), QXR_HASH_NOT_READY);
    EXPECT_EQ(hash->GetParam(STD_HP_HASHSIZE, out, &length), QXR_HASH_NOT_READY);
    EXPECT_EQ(hash->Update(out, 4), QXR_OBJECT_ERROR);
}

// Each case drives one hash object through the value rules of a CryptoAPI hash.
TEST_F(HashTest, ValueRules) {
    // Runs its steps on the fixture passed in; name tags any failure through SCOPED_TRACE.
    struct Case {
        const char* name;
        std::function<void(HashTest&)> run;
    };
    const Case cases[] = {
        {"value read through a short buffer, then again without hashing more",
         [](HashTest& t) {
             HashPtr hash = t.MakeHash(STD_ALG_SHA1);
             const Bytes abc = Text("abc");
             ASSERT_EQ(hash->Update(abc.data(), 3), QXR_OK);
             std::uint8_t value[20];
             // 10 bytes is short of SHA-1's 20, so the call answers the needed length; the value
             // checked is the SHA-1 of "abc".
             std::uint32_t length = 10;
             EXPECT_EQ(hash->GetParam(STD_HP_HASHVAL, value, &length), QXR_BUFFER_TOO_SMALL);
             EXPECT_EQ(length, 20u);
             length = 20;
             ASSERT_EQ(hash->GetParam(STD_HP_HASHVAL, value, &length), QXR_OK);
             EXPECT_EQ(Bytes(value, value + length),
                       FromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
         }},
        {"finished hash refuses Update and Final until Init",
         [](HashTest& t) {
             HashPtr hash = t.MakeHash(STD_ALG_SHA256);
             const Bytes abc = Text("abc");
             ASSERT_EQ(hash->Update(abc.data(), 3), QXR_OK);
             const Bytes value = t.ReadValue(hash.get());
             // Reading the value finishes the hash: Update and Final are refused but the value
             // reads again unchanged. Init starts over, and the same input gives the same value.
             EXPECT_EQ(hash->Update(abc.data(), 3), QXR_HASH_NOT_READY);
             std::uint8_t out[32];
             std::uint32_t length = 32;
             EXPECT_EQ(hash->Final(out, &length), QXR_HASH_NOT_READY);
             EXPECT_EQ(t.ReadValue(hash.get()), value);
             ASSERT_EQ(hash->Init(STD_ALG_SHA256), QXR_OK);
             ASSERT_EQ(hash->Update(abc.data(), 3), QXR_OK);
             EXPECT_EQ(t.ReadValue(hash.get()), value);
         }},
        {"Final hands the digest out without keeping it",
         [](HashTest& t) {
             HashPtr hash = t.MakeHash(STD_ALG_MD5);
             const Bytes abc = Text("abc");
             ASSERT_EQ(hash->Update(abc.data(), 3), QXR_OK);
             std::uint8_t out[16];
             std::uint32_t length = 16;
             ASSERT_EQ(hash->Final(out, &length), QXR_OK);
             EXPECT_EQ(Bytes(out, out + 16), OpenSslDigest("MD5", abc));
             // Final does not keep the digest, so neither a second Final nor reading the value has
             // anything to give.
             EXPECT_EQ(hash->Final(out, &length), QXR_OBJECT_ERROR);
             EXPECT_EQ(hash->GetParam(STD_HP_HASHVAL, out, &length), QXR_OBJECT_ERROR);
         }},
        {"a value set from outside is what the hash answers",
         [](HashTest& t) {
             HashPtr hash = t.MakeHash(STD_ALG_SHA256);
             const Bytes value = RandomBytes(32, 7);
             // Only the value can be set; once it is set, a second set is refused with
             // QXR_INVALID_DATA.
             EXPECT_EQ(hash->SetParam(STD_HP_HASHSIZE, value.data()), QXR_INVALID_PARAM);
             EXPECT_EQ(hash->SetParam(STD_HP_HASHVAL, nullptr), QXR_INVALID_PARAM);
             ASSERT_EQ(hash->SetParam(STD_HP_HASHVAL, value.data()), QXR_OK);
             EXPECT_EQ(t.ReadValue(hash.get()), value);
             EXPECT_EQ(hash->SetParam(STD_HP_HASHVAL, value.data()), QXR_INVALID_DATA);
         }},
        {"a value cannot be set before an algorithm is chosen",
         [](HashTest& t) {
             IHash* hash = nullptr;
             ASSERT_EQ(IHash::CreateIHash(&t.m_device, STD_ALG_SHA1, &hash), QXR_OK);
             HashPtr owned(hash);
             const Bytes value(64, 1);
             // A created but uninitialised hash has no algorithm and so no size to take the value
             // at.
             EXPECT_EQ(hash->SetParam(STD_HP_HASHVAL, value.data()), QXR_HASH_NOT_READY);
         }},
        {"algorithm and size parameters, with the length rules",
         [](HashTest& t) {
             HashPtr hash = t.MakeHash(STD_ALG_SHA256);
             std::uint32_t value = 0;
             std::uint32_t length = 0;
             // A null buffer gets the 4-byte length; 3 bytes is short and answers 4 again.
             EXPECT_EQ(hash->GetParam(STD_HP_ALGID, nullptr, &length), QXR_OK);
             EXPECT_EQ(length, 4u);
             length = 3;
             EXPECT_EQ(
                 hash->GetParam(STD_HP_ALGID, reinterpret_cast<std::uint8_t*>(&value), &length),
                 QXR_BUFFER_TOO_SMALL);
             EXPECT_EQ(length, 4u);
             ASSERT_EQ(
                 hash->GetParam(STD_HP_ALGID, reinterpret_cast<std::uint8_t*>(&value), &length),
                 QXR_OK);
             EXPECT_EQ(value, 0x800Cu);  // CALG_SHA_256
             ASSERT_EQ(
                 hash->GetParam(STD_HP_HASHSIZE, reinterpret_cast<std::uint8_t*>(&value), &length),
                 QXR_OK);
             EXPECT_EQ(value, 32u);
             // 3 is not a parameter the hash knows, and a null length pointer is refused.
             EXPECT_EQ(hash->GetParam(3, reinterpret_cast<std::uint8_t*>(&value), &length),
                       QXR_INVALID_PARAM);
             EXPECT_EQ(hash->GetParam(STD_HP_HASHVAL, nullptr, nullptr), QXR_INVALID_PARAM);
         }},
        {"a duplicate of a finished hash answers the same value",
         [](HashTest& t) {
             HashPtr hash = t.MakeHash(STD_ALG_SM3);
             const Bytes abc = Text("abc");
             ASSERT_EQ(hash->Update(abc.data(), 3), QXR_OK);
             const Bytes value = t.ReadValue(hash.get());
             IHash* copy = nullptr;
             // The copy takes the finished value and is finished too, so it refuses Update.
             ASSERT_EQ(hash->Duplicate(&copy), QXR_OK);
             HashPtr owned(copy);
             EXPECT_EQ(t.ReadValue(copy), value);
             EXPECT_EQ(copy->Update(abc.data(), 3), QXR_HASH_NOT_READY);
         }},
        {"a duplicate of an unfinished hash starts without digest state",
         [](HashTest& t) {
             HashPtr hash = t.MakeHash(STD_ALG_SHA1);
             const Bytes abc = Text("abc");
             ASSERT_EQ(hash->Update(abc.data(), 3), QXR_OK);
             IHash* copy = nullptr;
             ASSERT_EQ(hash->Duplicate(&copy), QXR_OK);
             HashPtr owned(copy);
             // The copy gets no running digest state and needs Init before Update; after hashing
             // the same bytes it reads the same value as the original.
             EXPECT_EQ(copy->Update(abc.data(), 3), QXR_OBJECT_ERROR);
             ASSERT_EQ(copy->Init(STD_ALG_SHA1), QXR_OK);
             ASSERT_EQ(copy->Update(abc.data(), 3), QXR_OK);
             EXPECT_EQ(t.ReadValue(copy), t.ReadValue(hash.get()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(*this);
    }
}

TEST_F(HashTest, EngineRules) {
    const Bytes prefix = Text("the signer's value");
    const Bytes message = Text("message");
    Bytes both = prefix;
    both.insert(both.end(), message.begin(), message.end());

    // Digest after Update: only SM3 completes the message.
    for (const HashAlgorithm& algorithm : kAlgorithms) {
        // A fresh engine per algorithm, fed the prefix before Digest is asked for the message.
        CDigestBase engine;
        engine.SetDevice(&m_device);
        ASSERT_EQ(engine.Init(algorithm.algId), QXR_OK);
        ASSERT_EQ(engine.Update(prefix.data(), static_cast<std::uint32_t>(prefix.size())), QXR_OK);
        Bytes out(64);
        std::uint32_t length = 64;
        const QXR status = engine.Digest(message.data(), static_cast<std::uint32_t>(message.size()),
                                         out.data(), &length);
        if (algorithm.algId == STD_ALG_SM3) {
            ASSERT_EQ(status, QXR_OK);
            out.resize(length);
            // SM3's result covers the prefix followed by the message.
            EXPECT_EQ(out, OpenSslDigest("SM3", both));
            // Finished: the next digest needs Init.
            EXPECT_EQ(engine.Digest(message.data(), 1, out.data(), &length), QXR_OBJECT_ERROR);
        } else {
            EXPECT_EQ(status, QXR_OBJECT_ERROR) << algorithm.openSslName;
        }
    }

    // Final with a short buffer answers the length and the digest can still be finished.
    CDigestBase engine;
    engine.SetDevice(&m_device);
    ASSERT_EQ(engine.Init(STD_ALG_SHA1), QXR_OK);
    ASSERT_EQ(engine.Update(message.data(), static_cast<std::uint32_t>(message.size())), QXR_OK);
    std::uint8_t digest[20];
    std::uint32_t length = 19;
    // 19 bytes is short of SHA-1's 20 and answers the length; a null buffer with length 0 is a
    // length query that leaves the digest unfinished, so the next Final still writes it.
    EXPECT_EQ(engine.Final(digest, &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 20u);
    length = 0;
    EXPECT_EQ(engine.Final(nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 20u);
    ASSERT_EQ(engine.Final(digest, &length), QXR_OK);
    EXPECT_EQ(Bytes(digest, digest + 20), OpenSslDigest("SHA1", message));
    // After Final, Update is refused, but a null pointer is reported as QXR_INVALID_PARAM instead.
    EXPECT_EQ(engine.Update(message.data(), 1), QXR_OBJECT_ERROR);
    EXPECT_EQ(engine.Update(nullptr, 0), QXR_INVALID_PARAM);
}

TEST_F(HashTest, RefusedInitLeavesNoDigestToWrite) {
    CDigestBase engine;
    // Before Init the engine reports kNoDigestAlgId, and Init without a device fails.
    EXPECT_EQ(engine.GetAlgId(), kNoDigestAlgId);
    EXPECT_EQ(engine.Init(STD_ALG_SHA1), QXR_HASH_NOT_READY);  // no device yet
    engine.SetDevice(&m_device);

    // A SHA-512 digest under way, then an unknown algorithm: its 64 bytes must not be
    // written into a buffer measured against the length 0.
    ASSERT_EQ(engine.Init(STD_ALG_SHA512), QXR_OK);
    const std::uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(engine.Update(data, 3), QXR_OK);
    // The refused Init drops the running SHA-512 state: the hash length reads 0, and Final and
    // Digest fail with QXR_OBJECT_ERROR instead of writing into small; a later valid Init works
    // again.
    EXPECT_EQ(engine.Init(STD_ALG_SHA512 + 1), QXR_INVALID_PARAM);
    EXPECT_EQ(engine.GetHashLen(), 0u);
    std::uint8_t small[1];
    std::uint32_t length = 0;
    EXPECT_EQ(engine.Final(small, &length), QXR_OBJECT_ERROR);
    EXPECT_EQ(engine.Digest(data, 3, small, &length), QXR_OBJECT_ERROR);
    ASSERT_EQ(engine.Init(STD_ALG_MD5), QXR_OK);
    EXPECT_EQ(engine.GetHashLen(), 16u);
}

}  // namespace
