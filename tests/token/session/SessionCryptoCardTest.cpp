// A session's cryptographic operations on the virtual key in this process, checked with
// OpenSSL: digests, what the card signs, what OpenSSL signs, RSA encryption in software
// and decryption on the card, and every symmetric mechanism on the token's session keys.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "device/FormattedKey.h"
#include "platform/NamedObjects.h"
#include "softcrypto/OpenSslOracle.h"
#include "token/KeyTestSupport.h"
#include "token/SessionCryptoFakes.h"
#include "token/TestKeys.h"
#include "token/keys/ISymmBase.h"
#include "token/token/TokenCaches.h"

namespace {

// The OpenSSL key of an exported StdKeyTLV ('n' then 'e').
PkeyPtr OpenSslPublicKey(const Bytes& tlv) {
    // Reads the TLV as tag byte, two-byte big-endian length, value: the modulus length sits at
    // bytes 1 and 2 and the modulus starts at 3, and the exponent's length follows the 'e' tag at
    // 3 + n. For a 128-byte modulus and a 3-byte exponent, n is 128, e is read from bytes 132 and
    // 133, and the exponent is the last 3 bytes.
    const std::size_t n = static_cast<std::size_t>(tlv[1] << 8 | tlv[2]);
    const std::size_t e = static_cast<std::size_t>(tlv[3 + n + 1] << 8 | tlv[3 + n + 2]);
    return PublicPkey(Bytes(tlv.begin() + 3, tlv.begin() + 3 + static_cast<std::ptrdiff_t>(n)),
                      Bytes(tlv.end() - static_cast<std::ptrdiff_t>(e), tlv.end()));
}

// OpenSSL's PKCS#1 v1.5 signature of data (a DigestInfo of hash under md, or the data as
// they are without md).
Bytes OpenSslSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_get_size gives the modulus length in bytes, the size of any RSA signature; length
    // is then cut to what OpenSSL reports writing.
    Bytes signature(EVP_PKEY_get_size(key));
    std::size_t length = signature.size();
    // With md set, OpenSSL wraps data in a DigestInfo before padding, so data must be a hash under
    // that digest; without md the bytes are padded as they are. The chain stops at the first step
    // that fails.
    const bool ok =
        context && EVP_PKEY_sign_init(context) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
        (!md || EVP_PKEY_CTX_set_signature_md(context, md) == 1) &&
        EVP_PKEY_sign(context, signature.data(), &length, data.data(), data.size()) == 1;
    EXPECT_TRUE(ok);
    EVP_PKEY_CTX_free(context);
    // On failure the EXPECT has already failed the test and an empty signature is returned, so
    // later comparisons fail too instead of using a buffer OpenSSL never wrote.
    signature.resize(ok ? length : 0);
    return signature;
}

struct RsaSize {
    STDALGID algId;
    CK_ULONG modulusLength;
};
// modulusLength is in bytes, 128 for 1024 bits and 256 for 2048; signature and ciphertext sizes
// are compared against it.
const RsaSize kRsaSizes[] = {{STD_ALG_RSA_1024, 128}, {STD_ALG_RSA_2048, 256}};

struct HashSign {
    CK_MECHANISM_TYPE mechanism;
    const char* digest;
};
// Each digest name is passed both to OpenSslDigest and to EVP_get_digestbyname, so it must be a
// name OpenSSL knows.
const HashSign kHashSigns[] = {{CKM_MD5_RSA_PKCS, "MD5"},
                               {CKM_SHA1_RSA_PKCS, "SHA1"},
                               {CKM_SHA256_RSA_PKCS, "SHA256"},
                               {CKM_SHA512_RSA_PKCS, "SHA512"}};

// A formatted key with container 0's key files, the user logged in and the session-key
// cache empty; a session of a token of the key whose object list the test fills.
class SessionCryptoCard : public FormattedKey {
protected:
    // The application is selected before container 0's key files are created, the user PIN is
    // verified before any key is used, and the session-key cache is cleared so no key from an
    // earlier test is found. The mock returns m_tokenObjects by reference, so objects that Object
    // adds after the session exists are still visible through GetTokenObjectList.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FormattedKey::SetUp());
        ASSERT_EQ(m_pDevice->SelectFile(kAppId), QXR_OK);
        ASSERT_EQ(m_pDevice->CreateContainerKeyFiles(0, true, true, false), QXR_OK);
        ASSERT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
        ICache* cache = GetSessionKeyCache();
        ASSERT_NE(cache, nullptr);
        ASSERT_EQ(cache->ClearAll(), QXR_OK);
        m_token = std::make_unique<testing::NiceMock<MockToken>>("", m_pDevice);
        ON_CALL(*m_token, GetTokenObjectList).WillByDefault(testing::ReturnRef(m_tokenObjects));
        ASSERT_EQ(ISession::CreateISession(m_token.get(), &m_pSession), CKR_OK);
    }
    void TearDown() override {
        // The session goes first, then the objects and keys made against the token, then the
        // token; the caches and the named shared memory go last so the next test builds them anew.
        delete m_pSession;
        m_objects.clear();
        m_keys.clear();
        m_token.reset();      // releases the device
        m_pDevice = nullptr;  // which the base would release again
        FormattedKey::TearDown();
        ReleaseTokenCaches();
        CNamedSharedMemory::Remove(kSessionKeyCacheName);
    }

    IKey* MakeKey(STDALGID algId, std::int16_t containerIndex, std::int16_t pairIndex,
                  std::uint32_t keySpec) {
        // m_keys owns the key, so the raw pointer returned stays valid until TearDown.
        m_keys.push_back(::MakeKey(m_token.get(), algId, containerIndex, pairIndex, keySpec));
        return m_keys.back().get();
    }
    CFakeKeyObject* Object(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, IKey* key) {
        m_objects.push_back(std::make_unique<CFakeKeyObject>(objectClass, keyType, key));
        // Adding the pointer to m_tokenObjects is what makes the object reachable through the
        // mock's object list.
        m_tokenObjects.push_back(m_objects.back().get());
        return m_objects.back().get();
    }

    // A single-part call with a length query first.
    template <typename Call>
    static Bytes Queried(Call call) {
        CK_ULONG length = 0;
        // The first call, with a null buffer, only writes the required length; the second fills a
        // buffer of that size, and the resize keeps only what the call reports writing, which may
        // be less.
        EXPECT_EQ(call(nullptr, &length), CKR_OK);
        Bytes out(length);
        EXPECT_EQ(call(out.data(), &length), CKR_OK);
        out.resize(length);
        return out;
    }

    Bytes Sign(CK_MECHANISM_TYPE type, CFakeKeyObject* key, const Bytes& data) {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        EXPECT_EQ(m_pSession->SignInit(&mechanism, key), CKR_OK);
        return Queried([&](CK_BYTE* out, CK_ULONG* length) {
            return m_pSession->Sign(data.data(), data.size(), out, length);
        });
    }
    // Three updates of uneven parts.
    Bytes SignInParts(CK_MECHANISM_TYPE type, CFakeKeyObject* key, const Bytes& data) {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        EXPECT_EQ(m_pSession->SignInit(&mechanism, key), CKR_OK);
        // For 300 bytes the cuts fall at 100 and 150, giving parts of 100, 50 and 150 bytes.
        const std::size_t first = data.size() / 3, second = data.size() / 2;
        EXPECT_EQ(m_pSession->SignUpdate(data.data(), first), CKR_OK);
        EXPECT_EQ(m_pSession->SignUpdate(data.data() + first, second - first), CKR_OK);
        EXPECT_EQ(m_pSession->SignUpdate(data.data() + second, data.size() - second), CKR_OK);
        return Queried(
            [&](CK_BYTE* out, CK_ULONG* length) { return m_pSession->SignFinal(out, length); });
    }
    CK_RV Verify(CK_MECHANISM_TYPE type, CFakeKeyObject* key, const Bytes& data,
                 const Bytes& signature) {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        EXPECT_EQ(m_pSession->VerifyInit(&mechanism, key), CKR_OK);
        return m_pSession->Verify(data.data(), data.size(), signature.data(), signature.size());
    }
    CK_RV VerifyInParts(CK_MECHANISM_TYPE type, CFakeKeyObject* key, const Bytes& data,
                        const Bytes& signature) {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        EXPECT_EQ(m_pSession->VerifyInit(&mechanism, key), CKR_OK);
        // For an odd size the second part gets the extra byte, e.g. 151 bytes split as 75 and 76.
        const std::size_t half = data.size() / 2;
        EXPECT_EQ(m_pSession->VerifyUpdate(data.data(), half), CKR_OK);
        EXPECT_EQ(m_pSession->VerifyUpdate(data.data() + half, data.size() - half), CKR_OK);
        return m_pSession->VerifyFinal(signature.data(), signature.size());
    }
    Bytes VerifyRecover(CK_MECHANISM_TYPE type, CFakeKeyObject* key, const Bytes& signature) {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        EXPECT_EQ(m_pSession->VerifyRecoverInit(&mechanism, key), CKR_OK);
        return Queried([&](CK_BYTE* out, CK_ULONG* length) {
            return m_pSession->VerifyRecover(signature.data(), signature.size(), out, length);
        });
    }

    std::unique_ptr<testing::NiceMock<MockToken>> m_token;
    CFakeTokenMgr m_manager;
    // Returned by reference from the mock's GetTokenObjectList; each entry points at an object
    // owned by m_objects.
    std::list<IObject*> m_tokenObjects;
    std::vector<std::unique_ptr<CFakeKeyObject>> m_objects;
    std::vector<KeyPtr> m_keys;
    // Created in SetUp and deleted first in TearDown, before the objects, keys and token it uses.
    ISession* m_pSession = nullptr;
    ScopedNamePrefix m_prefix;
};

TEST_P(SessionCryptoCard, DigestsAgreeWithOpenSsl) {
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const char* name;
    } rows[] = {{CKM_MD5, "MD5"},
                {CKM_SHA_1, "SHA1"},
                {CKM_SHA256, "SHA256"},
                {CKM_SHA512, "SHA512"},
                {CKM_SM3, "SM3"}};
    // 1000 bytes, long enough for the multi-part run below to be cut at 1 and 601.
    const Bytes data = RandomBytes(1000, 41);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes expected = OpenSslDigest(row.name, data);
        CK_MECHANISM mechanism = {row.mechanism, nullptr, 0};

        // One byte short, then the right buffer without a new init.
        ASSERT_EQ(m_pSession->DigestInit(&mechanism), CKR_OK);
        Bytes digest(expected.size());
        // One byte short of the digest size, e.g. 31 for SHA256; the call must fail with
        // QXR_BUFFER_TOO_SMALL and write back the full size, which the retry then uses with the
        // operation still active.
        CK_ULONG length = digest.size() - 1;
        EXPECT_EQ(m_pSession->Digest(data.data(), data.size(), digest.data(), &length),
                  QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, expected.size());
        EXPECT_EQ(m_pSession->Digest(data.data(), data.size(), digest.data(), &length), CKR_OK);
        EXPECT_EQ(digest, expected);

        ASSERT_EQ(m_pSession->DigestInit(&mechanism), CKR_OK);
        // Parts of 1, 600 and 399 bytes, none lining up with a hash block, must give the same
        // digest as the single-part call.
        EXPECT_EQ(m_pSession->DigestUpdate(data.data(), 1), CKR_OK);
        EXPECT_EQ(m_pSession->DigestUpdate(data.data() + 1, 600), CKR_OK);
        EXPECT_EQ(m_pSession->DigestUpdate(data.data() + 601, data.size() - 601), CKR_OK);
        EXPECT_EQ(Queried([&](CK_BYTE* out, CK_ULONG* outLength) {
                      return m_pSession->DigestFinal(out, outLength);
                  }),
                  expected);
    }
}

TEST_P(SessionCryptoCard, CardSignaturesVerifyWithOpenSsl) {
    for (const RsaSize& size : kRsaSizes) {
        SCOPED_TRACE(size.modulusLength);
        // A signature key at container 0, pair index 1, generated on the card; its public part is
        // exported so OpenSSL can check what the card signs.
        IKey* key = MakeKey(size.algId, 0, 1, KEY_SPEC_SIGNATURE);
        ASSERT_EQ(key->GenKey(0), QXR_OK);
        const PkeyPtr openSsl = OpenSslPublicKey(ExportPublicKey(key));
        CFakeKeyObject* object = Object(CKO_PRIVATE_KEY, CKK_RSA, key);
        const Bytes data = RandomBytes(300, 42);

        for (const HashSign& row : kHashSigns) {
            SCOPED_TRACE(row.digest);
            const Bytes hash = OpenSslDigest(row.digest, data);
            const EVP_MD* md = EVP_get_digestbyname(row.digest);
            // Each hash mechanism is signed in one part and in three; OpenSSL checks both against
            // its own hash of the data, and the session verifies each in the same form it was
            // made.
            const Bytes single = Sign(row.mechanism, object, data);
            // A PKCS#1 signature is as long as the modulus, 128 or 256 bytes.
            EXPECT_EQ(single.size(), size.modulusLength);
            EXPECT_TRUE(OpenSslVerifyDigest(openSsl.get(), md, hash, single));
            const Bytes parts = SignInParts(row.mechanism, object, data);
            EXPECT_TRUE(OpenSslVerifyDigest(openSsl.get(), md, hash, parts));
            EXPECT_EQ(Verify(row.mechanism, object, data, single), CKR_OK);
            EXPECT_EQ(VerifyInParts(row.mechanism, object, data, parts), CKR_OK);
        }

        // 40 bytes fit under CKM_RSA_PKCS, which pads the data as given with no hash, so a
        // public-key recovery must give the 40 bytes back unchanged.
        const Bytes shortData(data.begin(), data.begin() + 40);
        const Bytes padded = Sign(CKM_RSA_PKCS, object, shortData);
        EXPECT_EQ(OpenSslVerifyRecover(openSsl.get(), padded), shortData);
        EXPECT_EQ(Verify(CKM_RSA_PKCS, object, shortData, padded), CKR_OK);
        EXPECT_EQ(VerifyRecover(CKM_RSA_PKCS, object, padded), shortData);

        Bytes block = RandomBytes(size.modulusLength, 43);
        // A leading zero keeps the block's value below the modulus, as raw RSA needs, while its
        // length still equals the modulus.
        block[0] = 0;
        const Bytes raw = SignInParts(CKM_RSA_X_509, object, block);
        EXPECT_EQ(OpenSslPublicRaw(openSsl.get(), raw), block);
        // Raw RSA is deterministic, so the single-part signature must match the multi-part one
        // byte for byte.
        EXPECT_EQ(Sign(CKM_RSA_X_509, object, block), raw);
        EXPECT_EQ(VerifyInParts(CKM_RSA_X_509, object, block, raw), CKR_OK);
        EXPECT_EQ(VerifyRecover(CKM_RSA_X_509, object, raw), block);

        // A 1-byte buffer, then the right one without a new init.
        CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(m_pSession->SignInit(&sha256, object), CKR_OK);
        Bytes signature(size.modulusLength);
        // With room for 1 byte the call refuses and reports the modulus length; the operation
        // stays active and the retry signs without a new SignInit.
        CK_ULONG length = 1;
        EXPECT_EQ(m_pSession->Sign(data.data(), data.size(), signature.data(), &length),
                  QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, size.modulusLength);
        EXPECT_EQ(m_pSession->Sign(data.data(), data.size(), signature.data(), &length), CKR_OK);
        EXPECT_TRUE(OpenSslVerifyDigest(openSsl.get(), EVP_sha256(), OpenSslDigest("SHA256", data),
                                        signature));

        // A signature one byte short of the modulus is the key's to refuse.
        CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(m_pSession->VerifyRecoverInit(&pkcs, object), CKR_OK);
        // 512 bytes of output room exceed either modulus, so only the 127- or 255-byte signature
        // can cause CKR_SIGNATURE_LEN_RANGE.
        length = 512;
        Bytes recovered(512);
        EXPECT_EQ(
            m_pSession->VerifyRecover(padded.data(), padded.size() - 1, recovered.data(), &length),
            CKR_SIGNATURE_LEN_RANGE);
    }
}

TEST_P(SessionCryptoCard, OpenSslSignaturesVerifyInTheSession) {
    for (const RsaSize& size : kRsaSizes) {
        SCOPED_TRACE(size.modulusLength);
        // Bits are bytes times 8, so 128 gives a 1024-bit key.
        const RsaKeyItems items = GenerateOpenSslKey(static_cast<int>(size.modulusLength * 8));
        // A public-key object with no container, filled by importing OpenSSL's public key as a
        // TLV; the private half stays in OpenSSL.
        IKey* key = MakeKey(size.algId, kNoContainer, 0, KEY_SPEC_EXCHANGE);
        const Bytes tlv = PublicKeyTlv(items);
        ASSERT_EQ(key->Import(KEY_BLOB_PUBLIC, tlv.data(), Size(tlv), 0), QXR_OK);
        CFakeKeyObject* object = Object(CKO_PUBLIC_KEY, CKK_RSA, key);
        const Bytes data = RandomBytes(100, 44);

        for (const HashSign& row : kHashSigns) {
            SCOPED_TRACE(row.digest);
            // OpenSSL signs the hash with md set, so the signature holds the DigestInfo the
            // session must rebuild from the raw data.
            const Bytes signature = OpenSslSign(items.pkey.get(), EVP_get_digestbyname(row.digest),
                                                OpenSslDigest(row.digest, data));
            EXPECT_EQ(Verify(row.mechanism, object, data, signature), CKR_OK);
            EXPECT_EQ(VerifyInParts(row.mechanism, object, data, signature), CKR_OK);
            Bytes changed = data;
            // Flipping the top bit of byte 50 changes the hash, so the same signature must now
            // fail with QXR_SIGNATURE_INVALID.
            changed[50] ^= 0x80;
            EXPECT_EQ(Verify(row.mechanism, object, changed, signature), QXR_SIGNATURE_INVALID);
        }
        // Without md OpenSSL pads the 100 data bytes directly, which CKM_RSA_PKCS verifies and
        // recovers as the data itself.
        const Bytes padded = OpenSslSign(items.pkey.get(), nullptr, data);
        EXPECT_EQ(Verify(CKM_RSA_PKCS, object, data, padded), CKR_OK);
        EXPECT_EQ(VerifyRecover(CKM_RSA_PKCS, object, padded), data);
        // Under CKM_RSA_X_509 recovery strips no padding, so it must return the whole padded block
        // that OpenSSL's raw public operation yields.
        EXPECT_EQ(VerifyRecover(CKM_RSA_X_509, object, padded),
                  OpenSslPublicRaw(items.pkey.get(), padded));
        Bytes block = RandomBytes(size.modulusLength, 45);
        block[0] = 0;
        // OpenSSL's raw private operation on the block makes a signature whose raw recovery must
        // give the block back.
        const Bytes raw = OpenSslPrivateRaw(items.pkey.get(), block);
        EXPECT_EQ(VerifyRecover(CKM_RSA_X_509, object, raw), block);
        EXPECT_EQ(Verify(CKM_RSA_X_509, object, block, raw), CKR_OK);
    }
}

TEST_P(SessionCryptoCard, SoftwareEncryptionDecryptsOnTheCard) {
    for (const RsaSize& size : kRsaSizes) {
        SCOPED_TRACE(size.modulusLength);
        // An exchange key at container 0, pair 0, generated on the card; the session encrypts
        // through the same private-key object, and OpenSSL encrypts with the exported public part.
        IKey* key = MakeKey(size.algId, 0, 0, KEY_SPEC_EXCHANGE);
        ASSERT_EQ(key->GenKey(0), QXR_OK);
        const PkeyPtr openSsl = OpenSslPublicKey(ExportPublicKey(key));
        CFakeKeyObject* object = Object(CKO_PRIVATE_KEY, CKK_RSA, key);
        const Bytes data = RandomBytes(48, 46);
        CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};

        ASSERT_EQ(m_pSession->EncryptInit(&pkcs, object), CKR_OK);
        const Bytes cipher = Queried([&](CK_BYTE* out, CK_ULONG* length) {
            return m_pSession->Encrypt(data.data(), data.size(), out, length);
        });
        EXPECT_EQ(cipher.size(), size.modulusLength);
        // PKCS#1 encryption padding is random, so the session's and OpenSSL's ciphertexts differ,
        // yet each must decrypt on the card to the same 48 bytes.
        for (const Bytes& given : {cipher, OpenSslEncryptPkcs1(openSsl.get(), data)}) {
            ASSERT_EQ(m_pSession->DecryptInit(&pkcs, object), CKR_OK);
            // A buffer too small for the data under the padding is told their length.
            Bytes plain(size.modulusLength);
            // One short of the 48 data bytes; the refusal must write back 48, the length once
            // padding is removed, not the modulus length.
            CK_ULONG length = data.size() - 1;
            EXPECT_EQ(m_pSession->Decrypt(given.data(), given.size(), plain.data(), &length),
                      QXR_BUFFER_TOO_SMALL);
            EXPECT_EQ(length, data.size());
            EXPECT_EQ(m_pSession->Decrypt(given.data(), given.size(), plain.data(), &length),
                      CKR_OK);
            plain.resize(length);
            EXPECT_EQ(plain, data);
        }

        CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
        // A modulus-length block with a zero first byte, encrypted raw; raw RSA is deterministic,
        // so the result must equal OpenSSL's raw public operation.
        Bytes block = RandomBytes(size.modulusLength, 47);
        block[0] = 0;
        ASSERT_EQ(m_pSession->EncryptInit(&raw, object), CKR_OK);
        const Bytes rawCipher = Queried([&](CK_BYTE* out, CK_ULONG* length) {
            return m_pSession->Encrypt(block.data(), block.size(), out, length);
        });
        EXPECT_EQ(rawCipher, OpenSslPublicRaw(openSsl.get(), block));
        ASSERT_EQ(m_pSession->DecryptInit(&raw, object), CKR_OK);
        EXPECT_EQ(Queried([&](CK_BYTE* out, CK_ULONG* length) {
                      return m_pSession->Decrypt(rawCipher.data(), rawCipher.size(), out, length);
                  }),
                  block);
        // RSA is single-part.
        ASSERT_EQ(m_pSession->EncryptInit(&pkcs, object), CKR_OK);
        // After a CKM_RSA_PKCS EncryptInit, EncryptUpdate returns QXR_NOT_SUPPORTED even with 300
        // bytes of room, more than either modulus.
        CK_ULONG length = 300;
        Bytes out(300);
        EXPECT_EQ(m_pSession->EncryptUpdate(data.data(), data.size(), out.data(), &length),
                  QXR_NOT_SUPPORTED);
    }
}

struct SymmetricRow {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    STDALGID algId;
    // Key bytes as imported: 8 for DES, 16 for two-key and 24 for three-key triple DES, 16 for the
    // rest.
    std::uint32_t keyLength;
    // OpenSSL's cipher; SM1 and SSF33 are Camellia-128 and ARIA-128 on the virtual key.
    const char* openSsl;
    // IV bytes passed as the mechanism parameter; 0 for ECB rows, which then pass no parameter.
    std::uint32_t ivLength;
    // Whether the test pads the plaintext itself before asking OpenSSL for the expected
    // ciphertext.
    bool padded;
};

// Single DES is checked against DES-EDE3 with the key repeated three times, which computes single
// DES; CKM_DES3_ECB and CKM_DES3_CBC use 16-byte keys against DES-EDE, while CKM_DES3_CBC_PAD uses
// a 24-byte key against DES-EDE3.
const SymmetricRow kSymmetricRows[] = {
    {CKM_DES_ECB, CKK_DES, STD_ALG_DES, 8, "DES-EDE3-ECB", 0, false},
    {CKM_DES_CBC, CKK_DES, STD_ALG_DES, 8, "DES-EDE3-CBC", 8, false},
    {CKM_DES_CBC_PAD, CKK_DES, STD_ALG_DES, 8, "DES-EDE3-CBC", 8, true},
    {CKM_DES3_ECB, CKK_DES3, STD_ALG_3DES_112, 16, "DES-EDE-ECB", 0, false},
    {CKM_DES3_CBC, CKK_DES3, STD_ALG_3DES_112, 16, "DES-EDE-CBC", 8, false},
    {CKM_DES3_CBC_PAD, CKK_DES3, STD_ALG_3DES, 24, "DES-EDE3-CBC", 8, true},
    {CKM_AES_ECB, CKK_AES, STD_ALG_AES_128, 16, "AES-128-ECB", 0, false},
    {CKM_AES_CBC, CKK_AES, STD_ALG_AES_128, 16, "AES-128-CBC", 16, false},
    {CKM_AES_CBC_PAD, CKK_AES, STD_ALG_AES_128, 16, "AES-128-CBC", 16, true},
    {CKM_SSF33_ECB, CKK_SSF33, STD_ALG_SSF33, 16, "ARIA-128-ECB", 0, false},
    {CKM_SSF33_ECB_PAD, CKK_SSF33, STD_ALG_SSF33, 16, "ARIA-128-ECB", 0, true},
    {CKM_SSF33_CBC, CKK_SSF33, STD_ALG_SSF33, 16, "ARIA-128-CBC", 16, false},
    {CKM_SSF33_CBC_PAD, CKK_SSF33, STD_ALG_SSF33, 16, "ARIA-128-CBC", 16, true},
    {CKM_SM1_ECB, CKK_SM1, STD_ALG_SM1, 16, "CAMELLIA-128-ECB", 0, false},
    {CKM_SM1_ECB_PAD, CKK_SM1, STD_ALG_SM1, 16, "CAMELLIA-128-ECB", 0, true},
    {CKM_SM1_CBC, CKK_SM1, STD_ALG_SM1, 16, "CAMELLIA-128-CBC", 16, false},
    {CKM_SM1_CBC_PAD, CKK_SM1, STD_ALG_SM1, 16, "CAMELLIA-128-CBC", 16, true},
    {CKM_SM4_ECB, CKK_SM4, STD_ALG_SM4, 16, "SM4-ECB", 0, false},
    {CKM_SM4_ECB_PAD, CKK_SM4, STD_ALG_SM4, 16, "SM4-ECB", 0, true},
    {CKM_SM4_CBC, CKK_SM4, STD_ALG_SM4, 16, "SM4-CBC", 16, false},
    {CKM_SM4_CBC_PAD, CKK_SM4, STD_ALG_SM4, 16, "SM4-CBC", 16, true},
    {CKM_SM4_OFB, CKK_SM4, STD_ALG_SM4, 16, "SM4-OFB", 16, false},
};

// Parts of uneven lengths, each written behind the last.
template <typename Update, typename Final>
Bytes InParts(const Bytes& in, Update update, Final final) {
    // 32 bytes of slack cover what a final call can add beyond the input size.
    Bytes out(in.size() + 32);
    CK_ULONG done = 0;
    // Parts of 5, 17 and the rest; for 48 bytes that is 5, 17 and 26, none a whole block, so
    // updates must carry partial blocks over.
    const std::size_t cuts[] = {0, 5, 22, in.size()};
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        // Each update gets only the room left and writes behind what earlier parts produced;
        // length comes back as the bytes actually written, which may be fewer than the bytes
        // given.
        CK_ULONG length = out.size() - done;
        EXPECT_EQ(update(in.data() + cuts[i], cuts[i + 1] - cuts[i], out.data() + done, &length),
                  CKR_OK);
        done += length;
    }
    CK_ULONG length = out.size() - done;
    EXPECT_EQ(final(out.data() + done, &length), CKR_OK);
    // The output is cut to the bytes written by all updates and the final call together.
    out.resize(done + length);
    return out;
}

// Every symmetric mechanism of the table on a session key of the token, single- and
// multi-part both ways.
TEST_P(SessionCryptoCard, EverySymmetricMechanismAgreesWithOpenSsl) {
    for (const SymmetricRow& row : kSymmetricRows) {
        SCOPED_TRACE(row.openSsl + std::string(row.padded ? " padded" : ""));
        const Bytes value = RandomBytes(row.keyLength, 48);
        // A session key with no container, key pair or files, imported from the random value.
        IKey* key = MakeKey(row.algId, kNoContainer, kNoKeyPair, KEY_SPEC_NO_FILES);
        ASSERT_EQ(key->Import(0, value.data(), row.keyLength, 1), QXR_OK);
        CFakeKeyObject* object = Object(CKO_SECRET_KEY, row.keyType, key);
        const Bytes iv = RandomBytes(row.ivLength, 49);
        // The IV is copied into a mutable buffer because CK_MECHANISM takes a non-const parameter
        // pointer; ECB rows pass null and length 0.
        auto parameter = std::make_unique<std::uint8_t[]>(row.ivLength);
        std::copy(iv.begin(), iv.end(), parameter.get());
        CK_MECHANISM mechanism = {row.mechanism, row.ivLength ? parameter.get() : nullptr,
                                  row.ivLength};

        // Padded rows and OFB take 45 bytes, a multiple of neither 8 nor 16, so padding or a
        // partial last block is exercised; the other modes need whole blocks, and 48 is whole for
        // both block sizes.
        const Bytes plain = RandomBytes(row.padded || row.mechanism == CKM_SM4_OFB ? 45 : 48, 50);
        Bytes padded = plain;
        if (row.padded) {
            // Block size is 8 for ids up to STD_ALG_3DES and 16 otherwise. For 45 bytes the pad is
            // 3 either way (45 % 8 is 5, 45 % 16 is 13), so three bytes of value 3 bring it to 48.
            const std::size_t block = row.algId <= STD_ALG_3DES ? 8 : 16;
            const std::size_t pad = block - plain.size() % block;
            padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
        }
        Bytes openSslKey = value;
        // DES-EDE3 needs 24 key bytes, so the 8-byte DES key is appended twice more.
        if (row.algId == STD_ALG_DES)
            for (int copy = 0; copy < 2; ++copy)
                openSslKey.insert(openSslKey.end(), value.begin(), value.end());
        const Bytes expected = OpenSslCipher(row.openSsl, openSslKey, iv, padded, true);

        ASSERT_EQ(m_pSession->EncryptInit(&mechanism, object), CKR_OK);
        CK_ULONG length = 0;
        // The length query sizes the buffer; cutting one byte then forces QXR_BUFFER_TOO_SMALL,
        // which must write back the needed length so the next call, without a new init, fills the
        // buffer.
        ASSERT_EQ(m_pSession->Encrypt(plain.data(), plain.size(), nullptr, &length), CKR_OK);
        Bytes cipher(length);
        length -= 1;
        EXPECT_EQ(m_pSession->Encrypt(plain.data(), plain.size(), cipher.data(), &length),
                  QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(m_pSession->Encrypt(plain.data(), plain.size(), cipher.data(), &length), CKR_OK);
        cipher.resize(length);
        EXPECT_EQ(cipher, expected);

        ASSERT_EQ(m_pSession->DecryptInit(&mechanism, object), CKR_OK);
        // Plaintext is never longer than its ciphertext, so this buffer suffices; length comes
        // back smaller once padding is removed.
        length = expected.size();
        Bytes decrypted(length);
        ASSERT_EQ(m_pSession->Decrypt(expected.data(), expected.size(), decrypted.data(), &length),
                  CKR_OK);
        decrypted.resize(length);
        EXPECT_EQ(decrypted, plain);

        // Multi-part encryption and decryption must give the same bytes as the single-part
        // results, with padding added or stripped by the final call.
        ASSERT_EQ(m_pSession->EncryptInit(&mechanism, object), CKR_OK);
        EXPECT_EQ(InParts(
                      plain,
                      [&](const CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out, CK_ULONG* outLength) {
                          return m_pSession->EncryptUpdate(in, inLength, out, outLength);
                      },
                      [&](CK_BYTE* out, CK_ULONG* outLength) {
                          return m_pSession->EncryptFinal(out, outLength);
                      }),
                  expected);
        ASSERT_EQ(m_pSession->DecryptInit(&mechanism, object), CKR_OK);
        EXPECT_EQ(InParts(
                      expected,
                      [&](const CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out, CK_ULONG* outLength) {
                          return m_pSession->DecryptUpdate(in, inLength, out, outLength);
                      },
                      [&](CK_BYTE* out, CK_ULONG* outLength) {
                          return m_pSession->DecryptFinal(out, outLength);
                      }),
                  plain);
    }
}

// A padded decryption holds its first block back: the digest beside it waits for output
// instead of ending.
TEST_P(SessionCryptoCard, DecryptDigestWaitsForHeldBackBlocks) {
    // 40 bytes of plaintext pad to 48 under CKM_AES_CBC_PAD, three 16-byte blocks.
    const Bytes value = RandomBytes(16, 51), iv = RandomBytes(16, 52), plain = RandomBytes(40, 53);
    IKey* key = MakeKey(STD_ALG_AES_128, kNoContainer, kNoKeyPair, KEY_SPEC_NO_FILES);
    ASSERT_EQ(key->Import(0, value.data(), Size(value), 1), QXR_OK);
    CFakeKeyObject* object = Object(CKO_SECRET_KEY, CKK_AES, key);
    // const_cast only because CK_MECHANISM takes a non-const parameter pointer.
    CK_MECHANISM cbcPad = {CKM_AES_CBC_PAD, const_cast<std::uint8_t*>(iv.data()), iv.size()};
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(m_pSession->EncryptInit(&cbcPad, object), CKR_OK);
    const Bytes cipher = Queried([&](CK_BYTE* out, CK_ULONG* length) {
        return m_pSession->Encrypt(plain.data(), plain.size(), out, length);
    });
    ASSERT_EQ(cipher.size(), 48u);

    ASSERT_EQ(m_pSession->DecryptInit(&cbcPad, object), CKR_OK);
    ASSERT_EQ(m_pSession->DigestInit(&sha256), CKR_OK);
    Bytes out(64);
    CK_ULONG length = out.size();
    // With one block in, nothing comes out: it could be the padded last block, so decryption holds
    // it back and the digest receives no bytes.
    ASSERT_EQ(m_pSession->DecryptDigestUpdate(cipher.data(), 16, out.data(), &length), CKR_OK);
    EXPECT_EQ(length, 0u);
    length = out.size();
    // With all 48 bytes in, the first two blocks, 32 bytes, are released and digested; the third
    // stays held for the final call.
    ASSERT_EQ(m_pSession->DecryptDigestUpdate(cipher.data() + 16, 32, out.data(), &length), CKR_OK);
    ASSERT_EQ(length, 32u);
    CK_ULONG rest = out.size() - length;
    // DecryptFinal strips the 8 pad bytes from the last block and returns the other 8, so 32 plus
    // 8 make the 40 plaintext bytes.
    ASSERT_EQ(m_pSession->DecryptFinal(out.data() + length, &rest), CKR_OK);
    ASSERT_EQ(length + rest, plain.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), plain);
    // Those 8 bytes never passed through DecryptDigestUpdate, so they go to the digest here; the
    // result must then equal SHA256 over all 40 bytes, which holds only if the 32 released bytes
    // were digested once each.
    ASSERT_EQ(m_pSession->DigestUpdate(out.data() + length, rest), CKR_OK);
    EXPECT_EQ(Queried([&](CK_BYTE* digest, CK_ULONG* digestLength) {
                  return m_pSession->DigestFinal(digest, digestLength);
              }),
              OpenSslDigest("SHA256", plain));
}

// Each TEST_P runs once per card profile, G2 and G3, with instance names from KeySetupName.
INSTANTIATE_TEST_SUITE_P(Profiles, SessionCryptoCard,
                         testing::Values(KeySetup{CardProfile::G2}, KeySetup{CardProfile::G3}),
                         KeySetupName);

}  // namespace
