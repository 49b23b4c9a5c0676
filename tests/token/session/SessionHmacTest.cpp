// The session's MACs: the published HMAC vectors, SM3 against OpenSSL, the truncation of
// the general-length mechanisms and the verification, over a fake generic secret key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>
#include <utility>

#include "softcrypto/CryptoTestSupport.h"
#include "token/SessionCryptoFakes.h"

namespace {

// Copies the characters of the string into Bytes with no terminating zero, so "Jefe" gives exactly
// four bytes. The published MACs depend on that exact length.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One published case. It holds the mechanism, the key value, the message, and the expected MAC as
// lowercase hex, which is compared with ToHex of the session's output. source serves only as the
// trace label.
struct HmacVector {
    const char* source;
    CK_MECHANISM_TYPE mechanism;
    Bytes key;
    Bytes data;
    const char* mac;
};

// The message shared by the sixth case of each RFC. Its keys of 80 and 131 bytes are paired with
// it in the table below.
const std::string kLargerKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256): short keys, keys below the block, and keys
// longer than the block, which are hashed first.
const HmacVector kVectors[] = {
    {"RFC 2202 MD5 1", CKM_MD5_HMAC, Bytes(16, 0x0B), Text("Hi There"),
     "9294727a3638bb1c13f48ef8158bfc9d"},
    {"RFC 2202 MD5 2", CKM_MD5_HMAC, Text("Jefe"), Text("what do ya want for nothing?"),
     "750c783e6ab0b503eaa86e310a5db738"},
    {"RFC 2202 MD5 6", CKM_MD5_HMAC, Bytes(80, 0xAA), Text(kLargerKeyText),
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"RFC 2202 SHA-1 1", CKM_SHA_1_HMAC, Bytes(20, 0x0B), Text("Hi There"),
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"RFC 2202 SHA-1 2", CKM_SHA_1_HMAC, Text("Jefe"), Text("what do ya want for nothing?"),
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"RFC 2202 SHA-1 6", CKM_SHA_1_HMAC, Bytes(80, 0xAA), Text(kLargerKeyText),
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"RFC 4231 SHA-256 1", CKM_SHA256_HMAC, Bytes(20, 0x0B), Text("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"RFC 4231 SHA-256 2", CKM_SHA256_HMAC, Text("Jefe"), Text("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"RFC 4231 SHA-256 6", CKM_SHA256_HMAC, Bytes(131, 0xAA), Text(kLargerKeyText),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

// Computes the reference MAC through OpenSSL's EVP_MAC interface, with the digest named by its
// text ("MD5", "SHA1", "SHA256", "SM3"). The && chain stops at the first failing step. Any failure
// is reported tagged with the digest name and gives an empty result, which cannot equal a session
// MAC, so the comparing expectation fails as well.
Bytes OpenSslHmac(const char* digest, const Bytes& key, const Bytes& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    // Sized for the largest digest OpenSSL produces. EVP_MAC_final writes the real length, 16, 20
    // or 32 here, into length, and the resize below trims to it.
    Bytes out(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    const bool ok = context && EVP_MAC_init(context, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(context, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(context, out.data(), &length, out.size()) == 1;
    EXPECT_TRUE(ok) << digest;
    // Both frees run on every path, including when the fetch or the context creation failed and
    // left a null pointer.
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    out.resize(ok ? length : 0);
    return out;
}

class SessionHmac : public SessionFixture {
protected:
    // Registers a token object of class secret key and generic-secret type holding value. The
    // pointer returned is what SignInit and VerifyInit receive.
    CFakeKeyObject* Secret(const Bytes& value) {
        return TokenObject(CKO_SECRET_KEY, CKK_GENERIC_SECRET, Key(0, value));
    }

    // C_Sign with a length query first, as callers do.
    Bytes Mac(CK_MECHANISM* mechanism, CFakeKeyObject* key, const Bytes& data) {
        // The first Sign, with a null buffer, only reports the size in length and must leave the
        // operation active, because the second Sign signs the same data. The final resize keeps
        // only the bytes the second call reports.
        EXPECT_EQ(m_pSession->SignInit(mechanism, key), CKR_OK);
        CK_ULONG length = 0;
        EXPECT_EQ(m_pSession->Sign(data.data(), data.size(), nullptr, &length), CKR_OK);
        Bytes mac(length);
        EXPECT_EQ(m_pSession->Sign(data.data(), data.size(), mac.data(), &length), CKR_OK);
        mac.resize(length);
        return mac;
    }
};

// Each vector gets a fresh key object. The test signs, compares the hex, then verifies the MAC it
// just produced, so both directions of each mechanism run on one key.
TEST_F(SessionHmac, PublishedVectors) {
    for (const HmacVector& vector : kVectors) {
        SCOPED_TRACE(vector.source);
        CFakeKeyObject* key = Secret(vector.key);
        CK_MECHANISM mechanism = {vector.mechanism, nullptr, 0};
        const Bytes mac = Mac(&mechanism, key, vector.data);
        EXPECT_EQ(ToHex(mac), vector.mac);
        // ASSERT ends the test at the first vector whose verification cannot start, rather than
        // calling Verify with no operation in place.
        ASSERT_EQ(m_pSession->VerifyInit(&mechanism, key), CKR_OK);
        EXPECT_EQ(
            m_pSession->Verify(vector.data.data(), vector.data.size(), mac.data(), mac.size()),
            CKR_OK);
    }
}

// SM3 is compared with OpenSSL over one 1000-byte message. The key lengths lie on both sides of
// SM3's 64-byte block: up to 64 bytes a key is padded, from 65 it is hashed first, so both ways of
// preparing the key run.
TEST_F(SessionHmac, Sm3AgreesWithOpenSsl) {
    const Bytes data = RandomBytes(1000, 31);
    for (std::size_t keyLength : {1u, 32u, 64u, 65u, 200u}) {
        SCOPED_TRACE(keyLength);
        const Bytes value = RandomBytes(keyLength, 32);
        CK_MECHANISM mechanism = {CKM_SM3_HMAC, nullptr, 0};
        EXPECT_EQ(Mac(&mechanism, Secret(value), data), OpenSslHmac("SM3", value, data));
    }
}

// The general-length parameter is a CK_ULONG, as the standard header lays it out.
TEST_F(SessionHmac, GeneralLengthTruncates) {
    // One key and one message serve every row. For each row, OpenSSL's full MAC is the reference,
    // and every truncated result must be a prefix of it.
    const Bytes value = RandomBytes(20, 33), data = RandomBytes(50, 34);
    // longest is the digest's full output: 16 bytes for MD5, 20 for SHA-1, and 32 for SHA-256 and
    // SM3. Asking for it returns the whole MAC.
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const char* digest;
        CK_ULONG longest;
    } rows[] = {{CKM_MD5_HMAC_GENERAL, "MD5", 16},
                {CKM_SHA_1_HMAC_GENERAL, "SHA1", 20},
                {CKM_SHA256_HMAC_GENERAL, "SHA256", 32},
                {CKM_SM3_HMAC_GENERAL, "SM3", 32}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.digest);
        CFakeKeyObject* key = Secret(value);
        const Bytes full = OpenSslHmac(row.digest, value, data);
        // Tries 10 bytes and the full length. With SHA-256, 10 must give the first 10 of OpenSSL's
        // 32 bytes, and 32 must give all of them.
        for (CK_ULONG length : {CK_ULONG{10}, row.longest}) {
            auto parameter = std::make_unique<CK_ULONG>(length);
            // pParameter points at the requested length and ulParameterLen is that value's size.
            CK_MECHANISM mechanism = {row.mechanism, parameter.get(), sizeof(CK_ULONG)};
            EXPECT_EQ(Mac(&mechanism, key, data), Bytes(full.begin(), full.begin() + length));
        }
        // One byte past the digest, for example 33 for SHA-256, is refused already at SignInit,
        // before any data is seen.
        auto tooLong = std::make_unique<CK_ULONG>(row.longest + 1);
        CK_MECHANISM mechanism = {row.mechanism, tooLong.get(), sizeof(CK_ULONG)};
        EXPECT_EQ(m_pSession->SignInit(&mechanism, key), CKR_MECHANISM_PARAM_INVALID);
        // Four bytes are half a CK_ULONG here.
        auto halfWord = std::make_unique<std::uint32_t>(10);
        // The value 10 is itself an accepted length, so this refusal comes from the parameter's
        // size alone.
        mechanism = {row.mechanism, halfWord.get(), sizeof(std::uint32_t)};
        EXPECT_EQ(m_pSession->SignInit(&mechanism, key), CKR_MECHANISM_PARAM_INVALID);
        // A missing parameter is refused too, here on VerifyInit, so the check covers verification
        // as well as signing.
        mechanism = {row.mechanism, nullptr, 0};
        EXPECT_EQ(m_pSession->VerifyInit(&mechanism, key), CKR_MECHANISM_PARAM_INVALID);
    }
}

// A SHA-256 MAC with one bit flipped must fail with the module's own signature-invalid code. The
// same MAC cut to 20 bytes must fail with the length-range code instead.
TEST_F(SessionHmac, ChangedOrCutMacIsRefused) {
    const Bytes value = RandomBytes(32, 35), data = RandomBytes(64, 36);
    CFakeKeyObject* key = Secret(value);
    CK_MECHANISM mechanism = {CKM_SHA256_HMAC, nullptr, 0};
    const Bytes mac = Mac(&mechanism, key, data);
    Bytes changed = mac;
    // Index 31 is the last of SHA-256's 32 bytes.
    changed[31] ^= 0x01;
    const Bytes cut(mac.begin(), mac.begin() + 20);
    // The rows hold references to changed and cut, which outlive the loop.
    const struct {
        const Bytes& wrong;
        CK_RV answer;
    } rows[] = {{changed, QXR_SIGNATURE_INVALID}, {cut, CKR_SIGNATURE_LEN_RANGE}};
    for (const auto& [wrong, answer] : rows) {
        // Each round starts a new verification. The VerifyInit after the failed Verify succeeding
        // shows that the failure closed the earlier operation.
        ASSERT_EQ(m_pSession->VerifyInit(&mechanism, key), CKR_OK);
        EXPECT_EQ(m_pSession->Verify(data.data(), data.size(), wrong.data(), wrong.size()), answer);
        EXPECT_EQ(m_pSession->VerifyInit(&mechanism, key), CKR_OK) << "the verification ended";
        // VerifyFinal without any update compares the correct MAC with the MAC of empty data, so
        // it must fail.
        ASSERT_EQ(m_pSession->VerifyFinal(mac.data(), mac.size()), QXR_SIGNATURE_INVALID)
            << "no data is other data";
    }

    // A buffer too small keeps the operation.
    ASSERT_EQ(m_pSession->SignInit(&mechanism, key), CKR_OK);
    // Offers 31 bytes for a 32-byte MAC. Sign returns the module's buffer-too-small code and sets
    // length to 32. The next Sign, with that length, succeeds on the same operation and yields the
    // MAC computed earlier.
    Bytes out(32);
    CK_ULONG length = 31;
    EXPECT_EQ(m_pSession->Sign(data.data(), data.size(), out.data(), &length),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(m_pSession->Sign(data.data(), data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, mac);
}

// MACs in parts, empty parts among them, and of no data at all are OpenSSL's.
TEST_F(SessionHmac, PartsAndEmptyDataAgreeWithOpenSsl) {
    const Bytes value = RandomBytes(40, 39), data = RandomBytes(150, 40);
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const char* digest;
    } rows[] = {{CKM_MD5_HMAC, "MD5"},
                {CKM_SHA_1_HMAC, "SHA1"},
                {CKM_SHA256_HMAC, "SHA256"},
                {CKM_SM3_HMAC, "SM3"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.digest);
        CFakeKeyObject* key = Secret(value);
        CK_MECHANISM mechanism = {row.mechanism, nullptr, 0};
        const Bytes expected = OpenSslHmac(row.digest, value, data);
        ASSERT_EQ(m_pSession->SignInit(&mechanism, key), CKR_OK);
        // Three updates cover the 150-byte message: 5 bytes, an empty update at offset 5, then the
        // remaining 145.
        for (auto [offset, length] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{5, 145}})
            ASSERT_EQ(m_pSession->SignUpdate(data.data() + offset, length), CKR_OK);
        // The buffer is sized from OpenSSL's length, so SignFinal gets exactly the room the MAC
        // needs.
        Bytes mac(expected.size());
        CK_ULONG macLength = mac.size();
        ASSERT_EQ(m_pSession->SignFinal(mac.data(), &macLength), CKR_OK);
        EXPECT_EQ(mac, expected);

        ASSERT_EQ(m_pSession->VerifyInit(&mechanism, key), CKR_OK);
        // Verification splits the same message as 100 + 50, so the check holds only if the MAC
        // does not depend on where the updates break.
        ASSERT_EQ(m_pSession->VerifyUpdate(data.data(), 100), CKR_OK);
        ASSERT_EQ(m_pSession->VerifyUpdate(data.data() + 100, 50), CKR_OK);
        EXPECT_EQ(m_pSession->VerifyFinal(mac.data(), mac.size()), CKR_OK);

        // Empty data through the one-shot path. Mac hands over the pointer of an empty vector with
        // length 0.
        EXPECT_EQ(Mac(&mechanism, key, Bytes()), OpenSslHmac(row.digest, value, Bytes()));
        ASSERT_EQ(m_pSession->VerifyInit(&mechanism, key), CKR_OK);
        const Bytes empty = OpenSslHmac(row.digest, value, Bytes());
        // A null pointer with length zero must be accepted as empty data.
        EXPECT_EQ(m_pSession->Verify(nullptr, 0, empty.data(), empty.size()), CKR_OK);
    }
}

// The digest of a secret key covers its value, as if it were data; other objects are
// indigestible.
TEST_F(SessionHmac, DigestKeyHashesTheValue) {
    const Bytes value = RandomBytes(24, 37), data = RandomBytes(10, 38);
    CFakeKeyObject* key = Secret(value);
    CFakeKeyObject* rsa = TokenObject(CKO_PUBLIC_KEY, CKK_RSA, Key(STD_ALG_RSA_1024));
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    // Data first, then the key value, so the expected digest is SHA-1 over data followed by value,
    // as built in both below.
    ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
    ASSERT_EQ(m_pSession->DigestUpdate(data.data(), data.size()), CKR_OK);
    ASSERT_EQ(m_pSession->DigestKey(key), CKR_OK);
    Bytes digest(20);
    CK_ULONG length = digest.size();
    // A one-shot Digest in the middle of a multi-part digest is refused as active. The DigestFinal
    // after it still succeeds, so the refusal leaves the operation running.
    EXPECT_EQ(m_pSession->Digest(data.data(), data.size(), digest.data(), &length),
              CKR_OPERATION_ACTIVE);
    ASSERT_EQ(m_pSession->DigestFinal(digest.data(), &length), CKR_OK);
    Bytes both = data;
    both.insert(both.end(), value.begin(), value.end());
    EXPECT_EQ(digest, OpenSslDigest("SHA1", both));

    ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
    // The RSA public key is refused as indigestible. The DigestFinal after it finds no operation,
    // so this refusal ends the digest.
    EXPECT_EQ(m_pSession->DigestKey(rsa), CKR_KEY_INDIGESTIBLE);
    EXPECT_EQ(m_pSession->DigestFinal(digest.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    // elsewhere is built on the stack and never registered with the session, so the session treats
    // it as an invalid handle. The next call shows that this failure ends the digest as well.
    CFakeKeyObject elsewhere(CKO_SECRET_KEY, CKK_GENERIC_SECRET, Key(0, value));
    ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
    EXPECT_EQ(m_pSession->DigestKey(&elsewhere), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m_pSession->DigestKey(key), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
