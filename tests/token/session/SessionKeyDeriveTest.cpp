// The SSL 3.0 derivations through a session on the virtual key, against the same
// computations made with OpenSSL's MD5 and SHA-1.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <initializer_list>

#include "token/SessionKeysFixture.h"
#include "token/keys/Ssl3Params.h"

namespace {

// Hashes the parts in order as one message with the given OpenSSL digest. As with OpenSslHmac, a
// failing step reports a test failure and the result is empty.
Bytes Digest(const EVP_MD* md, std::initializer_list<Bytes> parts) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    bool ok = context && EVP_DigestInit_ex(context, md, nullptr) == 1;
    for (const Bytes& part : parts) ok = ok && EVP_DigestUpdate(context, part.data(), part.size());
    ok = ok && EVP_DigestFinal_ex(context, out.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    EXPECT_TRUE(ok);
    out.resize(ok ? length : 0);
    return out;
}

// SSL 3.0's expansion: MD5(secret + SHA-1("A" + secret + first + second)) + ... ("BB", "CCC").
Bytes Ssl3Expansion(const Bytes& secret, const Bytes& first, const Bytes& second,
                    std::size_t length) {
    Bytes out;
    // Each round appends one 16-byte MD5 block. Round r uses r + 1 copies of the letter 'A' + r.
    // So 48 bytes take the rounds A, BB and CCC, and 88 bytes take six rounds, A to FFFFFF.
    for (std::size_t round = 0; out.size() < length; ++round) {
        const Bytes label(round + 1, static_cast<std::uint8_t>('A' + round));
        const Bytes inner = Digest(EVP_sha1(), {label, secret, first, second});
        const Bytes block = Digest(EVP_md5(), {secret, inner});
        out.insert(out.end(), block.begin(), block.end());
    }
    // Trims the last block, for example keeping 8 of the sixth block's 16 bytes for an 88-byte
    // result.
    out.resize(length);
    return out;
}

// Copies length bytes starting at offset, with no bounds check, so callers keep offset + length
// within bytes.
Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

class SessionKeyDerive : public SessionKeysFixture {
protected:
    void SetUp() override {
        // The base SetUp is wrapped so that a fatal failure there stops this SetUp. Each test then
        // draws fresh 32-byte client and server randoms, and every expected value is recomputed
        // from them.
        ASSERT_NO_FATAL_FAILURE(SessionKeysFixture::SetUp());
        m_clientRandom = RandomBytes(32);
        m_serverRandom = RandomBytes(32);
    }

    // The structure points into the fixture's two vectors, which must stay alive and unchanged
    // while DeriveKey runs.
    CK_SSL3_RANDOM_DATA Randoms() {
        return {m_clientRandom.data(), m_clientRandom.size(), m_serverRandom.data(),
                m_serverRandom.size()};
    }

    // A generic secret template. Its default length of 48 bytes is the master secret's size, and
    // the refusal test asks for 32 instead.
    static CObjectTemplate MasterTemplate(CK_ULONG length = 48) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
            .ULong(CKA_VALUE_LEN, length);
        return attributes;
    }

    // params and mechanism live in this frame and are used only for the duration of DeriveKey.
    // version is passed through as the parameters' version pointer, null unless the caller gives
    // one.
    CK_RV DeriveMaster(CK_OBJECT_HANDLE base, CObjectTemplate attributes, CK_OBJECT_HANDLE* key,
                       CK_VERSION* version = nullptr) {
        CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{Randoms(), version};
        CK_MECHANISM mechanism{CKM_SSL3_MASTER_KEY_DERIVE, &params, sizeof params};
        return m_pSession->DeriveKey(&mechanism, ObjectOfHandle(base), attributes.Data(),
                                     attributes.Count(), key);
    }

    // params is taken by value, so filling RandomInfo leaves the caller's copy alone. Its pointer
    // to the output structure is kept, so the four handles and the IVs still land in the caller's
    // out. The handle written through the last argument is discarded.
    CK_RV DeriveKeys(CK_OBJECT_HANDLE base, CK_SSL3_KEY_MAT_PARAMS params,
                     CObjectTemplate attributes) {
        params.RandomInfo = Randoms();
        CK_MECHANISM mechanism{CKM_SSL3_KEY_AND_MAC_DERIVE, &params, sizeof params};
        CK_OBJECT_HANDLE unused = 0;
        return m_pSession->DeriveKey(&mechanism, ObjectOfHandle(base), attributes.Data(),
                                     attributes.Count(), &unused);
    }

    // Names only CKA_EXTRACTABLE. The sign, encrypt and derive flags checked later therefore come
    // from the derivation, not from this template.
    static CObjectTemplate AnyTemplate() {
        CObjectTemplate attributes;
        attributes.Bool(CKA_EXTRACTABLE, true);
        return attributes;
    }

    Bytes m_clientRandom;
    Bytes m_serverRandom;
};

TEST_F(SessionKeyDerive, MasterSecretIsSsl3sOfThePreMasterSecret) {
    // The pre-master secret as the session generates one.
    CObjectTemplate preMasterTemplate;
    preMasterTemplate.ULong(CKA_VALUE_LEN, 48);
    CK_MECHANISM generate{CKM_SSL3_PRE_MASTER_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE preMaster = 0;
    ASSERT_EQ(m_pSession->GenerateKey(&generate, preMasterTemplate.Data(),
                                      preMasterTemplate.Count(), &preMaster),
              CKR_OK);
    // The generated pre-master secret must be 48 bytes, the length the next derivation requires,
    // as the refusal of 47 bytes below shows.
    const Bytes preMasterValue = ValueOf(preMaster, CKA_VALUE);
    ASSERT_EQ(preMasterValue.size(), 48u);

    // 0xEE is a marker that the derivation must leave untouched.
    CK_VERSION version{0xEE, 0xEE};
    CK_OBJECT_HANDLE master = 0;
    ASSERT_EQ(DeriveMaster(preMaster, MasterTemplate(), &master, &version), CKR_OK);
    // The master secret is the expansion of the pre-master value with the client random first. The
    // key block below uses the server random first.
    EXPECT_EQ(ValueOf(master, CKA_VALUE),
              Ssl3Expansion(preMasterValue, m_clientRandom, m_serverRandom, 48));
    EXPECT_EQ(ULongOf(master, CKA_VALUE_LEN), 48u);
    // The derived master secret stays a session object.
    EXPECT_FALSE(InTokenList(master));
    EXPECT_EQ(version.major, 0xEE) << "the version is not filled in";
}

TEST_F(SessionKeyDerive, MasterDerivationRefusals) {
    const CK_OBJECT_HANDLE base = SecretKey(CKK_GENERIC_SECRET, RandomBytes(48));
    const CK_OBJECT_HANDLE short47 = SecretKey(CKK_GENERIC_SECRET, RandomBytes(47));
    const CK_OBJECT_HANDLE noDerive = SecretKey(CKK_GENERIC_SECRET, RandomBytes(48), false);
    CObjectTemplate withoutLength;
    withoutLength.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    CObjectTemplate aes;
    aes.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES).ULong(CKA_VALUE_LEN, 48);

    struct Case {
        const char* name;
        CK_OBJECT_HANDLE base;
        CObjectTemplate* attributes;
        CK_RV rv;
    };
    CObjectTemplate master = MasterTemplate();
    CObjectTemplate master32 = MasterTemplate(32);
    // Each case must fail with its code, write 0 over the handle that starts at 3, and leave the
    // object count as it was.
    Case cases[] = {
        {"47-byte pre-master secret", short47, &master, CKR_FUNCTION_FAILED},
        {"base key without CKA_DERIVE", noDerive, &master, CKR_FUNCTION_FAILED},
        {"no CKA_VALUE_LEN", base, &withoutLength, CKR_ATTRIBUTE_TYPE_INVALID},
        {"32 bytes asked", base, &master32, CKR_TEMPLATE_INCONSISTENT},
        {"an AES key asked", base, &aes, CKR_TEMPLATE_INCONSISTENT},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = ObjectCount();
        CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{Randoms(), nullptr};
        CK_MECHANISM mechanism{CKM_SSL3_MASTER_KEY_DERIVE, &params, sizeof params};
        // Starts at 3 so that the expectation of 0 shows the failure path writes the handle.
        CK_OBJECT_HANDLE key = 3;
        EXPECT_EQ(m_pSession->DeriveKey(&mechanism, ObjectOfHandle(c.base), c.attributes->Data(),
                                        c.attributes->Count(), &key),
                  c.rv);
        EXPECT_EQ(key, 0u);
        EXPECT_EQ(ObjectCount(), before);
    }

    CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{Randoms(), nullptr};
    // The parameter's size is one byte short of the structure.
    CK_MECHANISM shortParameter{CKM_SSL3_MASTER_KEY_DERIVE, &params, sizeof params - 1};
    CK_MECHANISM tls{CKM_TLS_MASTER_KEY_DERIVE, &params, sizeof params};
    // The client random is null although its length says 32.
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS noRandom{{nullptr, 32, m_serverRandom.data(), 32}, nullptr};
    CK_MECHANISM missingRandom{CKM_SSL3_MASTER_KEY_DERIVE, &noRandom, sizeof noRandom};
    IObject* baseKey = ObjectOfHandle(base);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(m_pSession->DeriveKey(&shortParameter, baseKey, master.Data(), master.Count(), &key),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(m_pSession->DeriveKey(&missingRandom, baseKey, master.Data(), master.Count(), &key),
              CKR_MECHANISM_PARAM_INVALID);
    // TLS master derivation is not a mechanism of the session.
    EXPECT_EQ(m_pSession->DeriveKey(&tls, baseKey, master.Data(), master.Count(), &key),
              CKR_MECHANISM_INVALID);
    // With an empty template, or with no place to put the handle, argument errors are reported
    // before the unsupported mechanism. So these checks come first.
    EXPECT_EQ(m_pSession->DeriveKey(&tls, baseKey, master.Data(), 0, &key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->DeriveKey(&tls, baseKey, master.Data(), master.Count(), nullptr),
              CKR_ARGUMENTS_BAD);
}

TEST_F(SessionKeyDerive, KeyBlockGivesTheFourKeysAndTheIVs) {
    const Bytes masterValue = RandomBytes(48);
    const CK_OBJECT_HANDLE master = SecretKey(CKK_GENERIC_SECRET, masterValue);
    // Prefilled with 0xEE, so the comparison shows the derivation overwrote the IVs.
    Bytes clientIV(8, 0xEE), serverIV(8, 0xEE);
    CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, clientIV.data(), serverIV.data()};
    // 160-bit MAC secrets, 128-bit keys and 64-bit IVs, without export. The block is 2 × 20 + 2 ×
    // 16 + 2 × 8 = 88 bytes.
    CK_SSL3_KEY_MAT_PARAMS params{160, 128, 64, CK_FALSE, {}, &out};
    ASSERT_EQ(DeriveKeys(master, params, AnyTemplate()), CKR_OK);

    // The key block expands with the server random first. Its layout: client MAC 0–19, server MAC
    // 20–39, client key 40–55, server key 56–71, client IV 72–79, server IV 80–87.
    const Bytes block = Ssl3Expansion(masterValue, m_serverRandom, m_clientRandom, 88);
    EXPECT_EQ(ValueOf(out.hClientMacSecret, CKA_VALUE), Slice(block, 0, 20));
    EXPECT_EQ(ValueOf(out.hServerMacSecret, CKA_VALUE), Slice(block, 20, 20));
    EXPECT_EQ(ValueOf(out.hClientKey, CKA_VALUE), Slice(block, 40, 16));
    EXPECT_EQ(ValueOf(out.hServerKey, CKA_VALUE), Slice(block, 56, 16));
    EXPECT_EQ(clientIV, Slice(block, 72, 8));
    EXPECT_EQ(serverIV, Slice(block, 80, 8));

    struct Uses {
        CK_ATTRIBUTE_TYPE type;
        bool mac, key;
    };
    // MAC secrets sign, verify and derive. Cipher keys encrypt, decrypt and derive. Neither kind
    // wraps or unwraps.
    const Uses uses[] = {{CKA_SIGN, true, false},    {CKA_VERIFY, true, false},
                         {CKA_ENCRYPT, false, true}, {CKA_DECRYPT, false, true},
                         {CKA_DERIVE, true, true},   {CKA_WRAP, false, false},
                         {CKA_UNWRAP, false, false}};
    for (const Uses& use : uses) {
        SCOPED_TRACE(use.type);
        // The client MAC secret and the server key are checked, one of each kind.
        EXPECT_EQ(FlagOf(out.hClientMacSecret, use.type), use.mac);
        EXPECT_EQ(FlagOf(out.hServerKey, use.type), use.key);
    }
    EXPECT_EQ(ULongOf(out.hClientKey, CKA_VALUE_LEN), 16u);
    EXPECT_FALSE(InTokenList(out.hClientKey));

    // The caller's template decides where it speaks.
    CObjectTemplate noDerive;
    noDerive.Bool(CKA_DERIVE, false);
    // The second derivation overwrites out with new handles, and the template's CKA_DERIVE false
    // replaces the derive flag the derivation gives.
    ASSERT_EQ(DeriveKeys(master, params, std::move(noDerive)), CKR_OK);
    EXPECT_FALSE(FlagOf(out.hClientKey, CKA_DERIVE));
}

TEST_F(SessionKeyDerive, ExportKeysAndIVsComeFromTheRandoms) {
    const Bytes masterValue = RandomBytes(48);
    const CK_OBJECT_HANDLE master = SecretKey(CKK_GENERIC_SECRET, masterValue);
    Bytes clientIV(8), serverIV(8);
    CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, clientIV.data(), serverIV.data()};
    // 128-bit MAC secrets, 40-bit keys, 64-bit IVs, with export. The block holds only 2 × 16 + 2 ×
    // 5 = 42 bytes, because the IVs do not come from it.
    CK_SSL3_KEY_MAT_PARAMS params{128, 40, 64, CK_TRUE, {}, &out};
    ASSERT_EQ(DeriveKeys(master, params, AnyTemplate()), CKR_OK);

    const Bytes block = Ssl3Expansion(masterValue, m_serverRandom, m_clientRandom, 42);
    EXPECT_EQ(ValueOf(out.hClientMacSecret, CKA_VALUE), Slice(block, 0, 16));
    EXPECT_EQ(ValueOf(out.hServerMacSecret, CKA_VALUE), Slice(block, 16, 16));
    // An export key is MD5 of its 5-byte slice followed by its own side's random, then the other
    // side's. The key is the whole 16-byte digest.
    EXPECT_EQ(ValueOf(out.hClientKey, CKA_VALUE),
              Digest(EVP_md5(), {Slice(block, 32, 5), m_clientRandom, m_serverRandom}));
    EXPECT_EQ(ValueOf(out.hServerKey, CKA_VALUE),
              Digest(EVP_md5(), {Slice(block, 37, 5), m_serverRandom, m_clientRandom}));
    // The IVs are the first 8 bytes of MD5 over the two randoms alone, client first for the client
    // IV and server first for the server IV.
    EXPECT_EQ(clientIV, Slice(Digest(EVP_md5(), {m_clientRandom, m_serverRandom}), 0, 8));
    EXPECT_EQ(serverIV, Slice(Digest(EVP_md5(), {m_serverRandom, m_clientRandom}), 0, 8));
}

// Refusals of the key block; none leaves a key behind, also when the third key fails.
TEST_F(SessionKeyDerive, KeyBlockRefusals) {
    const CK_OBJECT_HANDLE master = SecretKey(CKK_GENERIC_SECRET, RandomBytes(48));
    const CK_OBJECT_HANDLE noDerive = SecretKey(CKK_GENERIC_SECRET, RandomBytes(48), false);
    // The output structure is zeroed. The last case replaces its pointer with null.
    CK_SSL3_KEY_MAT_OUT out{};
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE base;
        CK_SSL3_KEY_MAT_PARAMS params;
        CK_ULONG valueLength;  // 0: none in the template
        CK_RV rv;
    };
    // The block-length cases use 160-bit MAC secrets. A 189-byte key makes a block of 2 × 20 + 2 ×
    // 189 = 418 bytes and is refused. 188 bytes make 416, which is 26 blocks of 16. Export IVs of
    // 136 bits exceed 128 bits.
    const Case cases[] = {
        {"base key without CKA_DERIVE",
         noDerive,
         {160, 128, 64, CK_FALSE, {}, &out},
         0,
         CKR_FUNCTION_FAILED},
        {"a length the base key does not have",
         master,
         {160, 128, 64, CK_FALSE, {}, &out},
         32,
         CKR_TEMPLATE_INCONSISTENT},
        {"a block past SSL 3.0's labels",
         master,
         {160, 8 * 189, 0, CK_FALSE, {}, &out},
         0,
         CKR_MECHANISM_PARAM_INVALID},
        {"export IVs over 128 bits",
         master,
         {128, 40, 136, CK_TRUE, {}, &out},
         0,
         CKR_MECHANISM_PARAM_INVALID},
        {"nowhere to put the handles",
         master,
         {160, 128, 64, CK_FALSE, {}, nullptr},
         0,
         CKR_MECHANISM_PARAM_INVALID},
        {"keys of no bytes",
         master,
         {160, 0, 0, CK_FALSE, {}, &out},
         0,
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CObjectTemplate attributes = AnyTemplate();
        if (c.valueLength) attributes.ULong(CKA_VALUE_LEN, c.valueLength);
        const std::size_t before = ObjectCount();
        // Whatever the cause of the refusal, no derived key stays behind.
        EXPECT_EQ(DeriveKeys(c.base, c.params, std::move(attributes)), c.rv);
        EXPECT_EQ(ObjectCount(), before);
    }
    // The longest block the labels give is taken whole.
    ASSERT_EQ(DeriveKeys(master, {160, 8 * 188, 0, CK_FALSE, {}, &out}, AnyTemplate()), CKR_OK);
    // The server key holds all 188 bytes asked for.
    EXPECT_EQ(ValueOf(out.hServerKey, CKA_VALUE).size(), 188u);
}

}  // namespace
