// Key generation through a session on the virtual key: secret keys completed from their
// mechanism, and RSA pairs generated on the card whose signatures OpenSSL verifies with the
// public key read back.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <optional>

#include "token/SessionKeysFixture.h"

namespace {

class SessionKeyGen : public SessionKeysFixture {};

// Marks a field that a case leaves out of the template. No case uses this value as a real class,
// type or length.
constexpr CK_ULONG kAbsent = CK_UNAVAILABLE_INFORMATION;

// Scans the template's records for any of the given type. It is used to add defaults only where a
// case did not set the attribute itself.
bool Names(CObjectTemplate& attributes, CK_ATTRIBUTE_TYPE type) {
    const CK_ATTRIBUTE* records = attributes.Data();
    return std::any_of(records, records + attributes.Count(),
                       [type](const CK_ATTRIBUTE& record) { return record.type == type; });
}

// The result of a generation, and the class, key type and length of the key made.
struct GenCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG objectClass;  // kAbsent: not in the template
    CK_ULONG keyType;      // kAbsent: not in the template
    CK_ULONG valueLength;  // kAbsent: not in the template
    CK_RV rv;
    // madeType and madeLength are read only when rv is CKR_OK. Refusal rows leave them 0.
    CK_KEY_TYPE madeType = 0;
    CK_ULONG madeLength = 0;
};

TEST_F(SessionKeyGen, SecretKeyTemplatesAreCompletedFromTheMechanism) {
    // A key type in the template wins over the mechanism: a DES mechanism with an AES type gives a
    // 24-byte AES key. Generic secret and SM4 need their class given, and SM4 also its type. An
    // unknown mechanism succeeds once class and type are both given.
    const GenCase cases[] = {
        {"AES, class and type added", CKM_AES_KEY_GEN, kAbsent, kAbsent, 16, CKR_OK, CKK_AES, 16},
        {"AES, both given", CKM_AES_KEY_GEN, CKO_SECRET_KEY, CKK_AES, 32, CKR_OK, CKK_AES, 32},
        // An AES key needs its length: the empty template of older callers is refused.
        {"AES without a length", CKM_AES_KEY_GEN, kAbsent, kAbsent, kAbsent,
         CKR_TEMPLATE_INCOMPLETE},
        {"AES as a data object", CKM_AES_KEY_GEN, CKO_DATA, kAbsent, 16, CKR_TEMPLATE_INCONSISTENT},
        {"AES as an RSA key", CKM_AES_KEY_GEN, kAbsent, CKK_RSA, 16, CKR_TEMPLATE_INCONSISTENT},
        {"DES, class and type added", CKM_DES_KEY_GEN, kAbsent, kAbsent, kAbsent, CKR_OK, CKK_DES,
         8},
        {"triple DES", CKM_DES3_KEY_GEN, kAbsent, kAbsent, kAbsent, CKR_OK, CKK_DES3, 24},
        {"DES mechanism, AES type", CKM_DES_KEY_GEN, kAbsent, CKK_AES, 24, CKR_OK, CKK_AES, 24},
        {"two-key DES is no mechanism of the module", CKM_DES2_KEY_GEN, kAbsent, kAbsent, kAbsent,
         CKR_MECHANISM_INVALID},
        {"SSF33 type named by its ECB identifier", CKM_AES_KEY_GEN, CKO_SECRET_KEY, 0x201, kAbsent,
         CKR_OK, CKK_SSF33, 16},
        {"pre-master secret", CKM_SSL3_PRE_MASTER_KEY_GEN, kAbsent, kAbsent, 48, CKR_OK,
         CKK_GENERIC_SECRET, 48},
        {"generic secret, class given", CKM_GENERIC_SECRET_KEY_GEN, CKO_SECRET_KEY, kAbsent, 20,
         CKR_OK, CKK_GENERIC_SECRET, 20},
        {"generic secret without class", CKM_GENERIC_SECRET_KEY_GEN, kAbsent, kAbsent, 20,
         CKR_MECHANISM_INVALID},
        {"SM4 without class", CKM_SM4_KEY_GEN, kAbsent, CKK_SM4, kAbsent, CKR_MECHANISM_INVALID},
        {"SM4 without type", CKM_SM4_KEY_GEN, CKO_SECRET_KEY, kAbsent, kAbsent,
         CKR_KEY_TYPE_INCONSISTENT},
        {"SM4, both given", CKM_SM4_KEY_GEN, CKO_SECRET_KEY, CKK_SM4, kAbsent, CKR_OK, CKK_SM4, 16},
        {"unknown mechanism without class", CKM_RC4_KEY_GEN, kAbsent, CKK_AES, 16,
         CKR_MECHANISM_INVALID},
        {"unknown mechanism, both given", CKM_RC4_KEY_GEN, CKO_SECRET_KEY, CKK_AES, 16, CKR_OK,
         CKK_AES, 16},
    };
    for (const GenCase& c : cases) {
        SCOPED_TRACE(c.name);
        CObjectTemplate attributes;
        if (c.objectClass != kAbsent) attributes.ULong(CKA_CLASS, c.objectClass);
        if (c.keyType != kAbsent) attributes.ULong(CKA_KEY_TYPE, c.keyType);
        if (c.valueLength != kAbsent) attributes.ULong(CKA_VALUE_LEN, c.valueLength);
        const std::size_t before = ObjectCount();
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        // Starts at 0xDEAD, so a refusal must visibly write 0.
        CK_OBJECT_HANDLE key = 0xDEAD;
        // ASSERT stops the test at the first wrong result, since the checks below assume the
        // expected outcome.
        ASSERT_EQ(m_pSession->GenerateKey(&mechanism, attributes.Data(), attributes.Count(), &key),
                  c.rv);
        if (c.rv != CKR_OK) {
            EXPECT_EQ(key, 0u);
            EXPECT_EQ(ObjectCount(), before) << "no object is kept";
            continue;
        }
        EXPECT_EQ(ULongOf(key, CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_EQ(ULongOf(key, CKA_KEY_TYPE), c.madeType);
        EXPECT_EQ(ULongOf(key, CKA_VALUE_LEN), c.madeLength);
        // The value's size must match CKA_VALUE_LEN, including lengths supplied by the mechanism:
        // 8 bytes for DES and 24 for triple DES when the template gives none.
        EXPECT_EQ(ValueOf(key, CKA_VALUE).size(), c.madeLength);
        EXPECT_EQ(ObjectCount(), before + 1);
    }
}

TEST_F(SessionKeyGen, SecretKeysStayInTheSession) {
    CObjectTemplate attributes;
    // Although the template asks for a token key, the key stays in the session. Both keys come
    // from the same template.
    attributes.ULong(CKA_VALUE_LEN, 16).Bool(CKA_TOKEN, true);
    CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE first = 0, second = 0;
    ASSERT_EQ(m_pSession->GenerateKey(&mechanism, attributes.Data(), attributes.Count(), &first),
              CKR_OK);
    ASSERT_EQ(m_pSession->GenerateKey(&mechanism, attributes.Data(), attributes.Count(), &second),
              CKR_OK);
    EXPECT_FALSE(InTokenList(first));
    EXPECT_EQ(ValueOf(first, CKA_TOKEN), Bytes{CK_FALSE}) << "the caller sees what it has";
    EXPECT_NE(ValueOf(first, CKA_VALUE), ValueOf(second, CKA_VALUE)) << "fresh random keys";

    // A second session on the same token cannot reach the first session's key, which it sees as an
    // invalid handle.
    ISession* other = Open(m_pToken, kRW);
    ASSERT_NE(other, nullptr);
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(other->GetAttributeValue(ObjectOfHandle(first), &value, 1),
              CKR_OBJECT_HANDLE_INVALID);

    // A private key needs a user's session, a token key a read-write one.
    ISession* readOnly = Open(m_pToken, kRO);
    ASSERT_NE(readOnly, nullptr);
    CK_OBJECT_HANDLE refused = 0;
    // The template's CKA_TOKEN true is enough for the read-only session to be refused, even though
    // keys made in a read-write session stay in the session.
    EXPECT_EQ(readOnly->GenerateKey(&mechanism, attributes.Data(), attributes.Count(), &refused),
              CKR_SESSION_READ_ONLY);
    // A null mechanism, or a null place for the handle, is refused as bad arguments.
    EXPECT_EQ(m_pSession->GenerateKey(nullptr, attributes.Data(), attributes.Count(), &refused),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->GenerateKey(&mechanism, attributes.Data(), attributes.Count(), nullptr),
              CKR_ARGUMENTS_BAD);
}

// The modulus size and the byte expected in the private key's CKA_QXALGID for it.
struct PairSize {
    CK_ULONG bits;
    std::uint8_t algorithm;
};

class SessionKeyPair : public SessionKeysFixture, public testing::WithParamInterface<PairSize> {};

// Both halves go to the token, the private one bound to the file 0x20 below the public one;
// the card signs and OpenSSL verifies with the modulus and exponent read back.
TEST_P(SessionKeyPair, GeneratedPairSignsForOpenSsl) {
    const PairSize size = GetParam();
    const Pair pair = GeneratePair("Mail", size.bits);
    ASSERT_NE(pair.publicKey, 0u);
    ASSERT_NE(pair.privateKey, 0u);
    // For this exchange pair the files are 0x2F31 and 0x2F11. The unlabelled signing pair below
    // lands one file higher on both halves.
    EXPECT_EQ(FileOf(pair.publicKey), 0x2F31);
    EXPECT_EQ(FileOf(pair.privateKey), 0x2F11);
    EXPECT_EQ(ValueOf(pair.privateKey, CKA_QXALGID), Bytes{size.algorithm});
    // The modulus takes bits / 8 bytes: 128 for 1024 bits, 256 for 2048.
    EXPECT_EQ(ValueOf(pair.publicKey, CKA_MODULUS).size(), size.bits / 8);
    EXPECT_TRUE(InTokenList(pair.publicKey));
    EXPECT_TRUE(InTokenList(pair.privateKey));
    // The container record for the label marks both halves present in its exchange slot.
    EXPECT_EQ(RecordOf("Mail").presence[KEY_PAIR_EXCHANGE],
              KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE);
    // The private handle, narrowed to 32 bits, is found by the session.
    EXPECT_EQ(m_pSession->FindSessionObject(static_cast<std::uint32_t>(pair.privateKey), 0), CKR_OK)
        << "the generated handles are known";

    const Bytes data = RandomBytes(100);
    // The session hashes with SHA-256 and signs with PKCS #1. OpenSSL checks the signature against
    // the SHA-256 of the same data, computed here.
    CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m_pSession->SignInit(&sign, ObjectOfHandle(pair.privateKey)), CKR_OK);
    Bytes signature(size.bits / 8);
    CK_ULONG length = signature.size();
    ASSERT_EQ(m_pSession->Sign(data.data(), data.size(), signature.data(), &length), CKR_OK);
    Bytes hash(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), hash.data());
    const PkeyPtr key = OpenSslKeyOf(pair.publicKey);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(OpenSslVerifyDigest(key.get(), EVP_sha256(), hash, signature));

    CObjectTemplate mail;
    mail.Text(CKA_LABEL, "Mail");
    // The label search returns exactly the two halves.
    const std::vector<CK_OBJECT_HANDLE> found = Search(mail);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_NE(std::find(found.begin(), found.end(), pair.publicKey), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), pair.privateKey), found.end());
}

// Runs the test for 1024 and 2048 bits. Each instance is named "Rsa" plus its bit count, for
// example Rsa2048.
INSTANTIATE_TEST_SUITE_P(Rsa, SessionKeyPair,
                         testing::Values(PairSize{1024, 0xA1}, PairSize{2048, 0xA2}),
                         [](const testing::TestParamInfo<PairSize>& info) {
                             return "Rsa" + std::to_string(info.param.bits);
                         });

// A signing pair without labels and without the private half's CKA_TOKEN: the container
// is named by a UUID that both halves carry, the pair is the signature pair, and the private
// half follows the public one onto the token.
TEST_F(SessionKeyGen, UnlabelledSigningPairTakesThePublicLabel) {
    CObjectTemplate publicAttributes;
    // The public half verifies and does not encrypt. The private half signs and does not decrypt,
    // which makes this a signing pair.
    publicAttributes.Bool(CKA_TOKEN, true)
        .ULong(CKA_MODULUS_BITS, 1024)
        .Bool(CKA_ENCRYPT, false)
        .Bool(CKA_VERIFY, true);
    CObjectTemplate privateAttributes;
    privateAttributes.Bool(CKA_DECRYPT, false).Bool(CKA_SIGN, true);
    CK_RV rv = CKR_OK;
    const Pair pair = GeneratePair(std::move(publicAttributes), std::move(privateAttributes), &rv);
    ASSERT_EQ(rv, CKR_OK);
    const Bytes label = ValueOf(pair.publicKey, CKA_LABEL);
    // A UUID's text form has 36 characters.
    EXPECT_EQ(label.size(), 36u) << "a UUID's text";
    EXPECT_EQ(ValueOf(pair.privateKey, CKA_LABEL), label);
    // One file above the exchange pair's files in the test before.
    EXPECT_EQ(FileOf(pair.publicKey), 0x2F31 + 1);
    EXPECT_EQ(FileOf(pair.privateKey), 0x2F11 + 1);
    EXPECT_TRUE(InTokenList(pair.privateKey));
    const ContainerInfoRecord record = RecordOf(std::string(label.begin(), label.end()).c_str());
    // The record is looked up by the generated label. Its signature slot holds the signature
    // usage.
    EXPECT_EQ(record.usage[KEY_PAIR_SIGNATURE], KEY_USAGE_SIGNATURE);
    EXPECT_FALSE(FlagOf(pair.privateKey, CKA_DECRYPT));
}

// Templates refused before anything reaches the card.
TEST_F(SessionKeyGen, PairTemplatesAreCheckedFirst) {
    // The two function pointers add each case's fault to the public or the private template. An
    // empty label string means no label is added.
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        void (*publicExtra)(CObjectTemplate&);
        void (*privateExtra)(CObjectTemplate&);
        std::string publicLabel, privateLabel;
        CK_RV rv;
    };
    // A lambda without captures, which converts to the function pointers of Case.
    auto none = [](CObjectTemplate&) {};
    // Labels must match in full, so "key" and "key2" are refused. CKA_QXFID cannot be set by the
    // caller. 1536 bits is refused as outside the size range. A pair kept wholly in the session is
    // not supported.
    const Case cases[] = {
        {"not a pair mechanism", CKM_RSA_X_509, none, none, "k", "k", CKR_MECHANISM_INVALID},
        {"SM2 key type in an RSA pair", CKM_RSA_PKCS_KEY_PAIR_GEN, none,
         [](CObjectTemplate& t) { t.ULong(CKA_KEY_TYPE, CKK_SM2); }, "k", "k",
         CKR_TEMPLATE_INCONSISTENT},
        {"encrypting public half, private half not decrypting", CKM_RSA_PKCS_KEY_PAIR_GEN,
         [](CObjectTemplate& t) { t.Bool(CKA_ENCRYPT, true); },
         [](CObjectTemplate& t) { t.Bool(CKA_DECRYPT, false); }, "k", "k",
         CKR_TEMPLATE_INCONSISTENT},
        {"verifying public half, private half silent", CKM_RSA_PKCS_KEY_PAIR_GEN,
         [](CObjectTemplate& t) { t.Bool(CKA_VERIFY, true); }, none, "k", "k",
         CKR_TEMPLATE_INCONSISTENT},
        {"labels a and b", CKM_RSA_PKCS_KEY_PAIR_GEN, none, none, "a", "b",
         CKR_TEMPLATE_INCONSISTENT},
        {"label on the public half only", CKM_RSA_PKCS_KEY_PAIR_GEN, none, none, "a", "",
         CKR_TEMPLATE_INCONSISTENT},
        {"label whose prefix is the other", CKM_RSA_PKCS_KEY_PAIR_GEN, none, none, "key", "key2",
         CKR_TEMPLATE_INCONSISTENT},
        {"card file named by the caller", CKM_RSA_PKCS_KEY_PAIR_GEN, none,
         [](CObjectTemplate& t) { t.ULong(CKA_QXFID, 0x2F11); }, "k", "k", CKR_ATTRIBUTE_READ_ONLY},
        {"private half kept off the token", CKM_RSA_PKCS_KEY_PAIR_GEN, none,
         [](CObjectTemplate& t) { t.Bool(CKA_TOKEN, false); }, "k", "k", CKR_TEMPLATE_INCONSISTENT},
        {"1536 bits", CKM_RSA_PKCS_KEY_PAIR_GEN,
         [](CObjectTemplate& t) { t.ULong(CKA_MODULUS_BITS, 1536); }, none, "k", "k",
         CKR_KEY_SIZE_RANGE},
        {"exponent 3", CKM_RSA_PKCS_KEY_PAIR_GEN,
         [](CObjectTemplate& t) { t.Bytes(CKA_PUBLIC_EXPONENT, Bytes{3}); }, none, "k", "k",
         CKR_TEMPLATE_INCONSISTENT},
        {"public half in the session", CKM_RSA_PKCS_KEY_PAIR_GEN,
         [](CObjectTemplate& t) { t.Bool(CKA_TOKEN, false); },
         [](CObjectTemplate& t) { t.Bool(CKA_TOKEN, false); }, "k", "k",
         CKR_FUNCTION_NOT_SUPPORTED},
        {"an SM2 pair has no objects", CKM_SM2_KEY_PAIR_GEN, none, none, "k", "k",
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CObjectTemplate publicAttributes;
        CObjectTemplate privateAttributes;
        c.publicExtra(publicAttributes);
        c.privateExtra(privateAttributes);
        // Defaults are added only where a case did not set the attribute: both halves on the token
        // and 1024 bits. Each case then differs from a valid template only by its own fault.
        if (!Names(publicAttributes, CKA_TOKEN)) publicAttributes.Bool(CKA_TOKEN, true);
        if (!Names(publicAttributes, CKA_MODULUS_BITS))
            publicAttributes.ULong(CKA_MODULUS_BITS, 1024);
        if (!Names(privateAttributes, CKA_TOKEN)) privateAttributes.Bool(CKA_TOKEN, true);
        if (!c.publicLabel.empty()) publicAttributes.Text(CKA_LABEL, c.publicLabel);
        if (!c.privateLabel.empty()) privateAttributes.Text(CKA_LABEL, c.privateLabel);
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        // Both handles start at 7 and must come back as 0.
        CK_OBJECT_HANDLE publicKey = 7, privateKey = 7;
        EXPECT_EQ(m_pSession->GenerateKeyPair(&mechanism, publicAttributes.Data(),
                                              publicAttributes.Count(), privateAttributes.Data(),
                                              privateAttributes.Count(), &publicKey, &privateKey),
                  c.rv);
        EXPECT_EQ(publicKey, 0u);
        EXPECT_EQ(privateKey, 0u);
        // The records of the labels used on the public side stay free, so no refused case reserved
        // a container.
        for (const char* name : {"k", "a", "key"})
            EXPECT_EQ(RecordOf(name).status, CONTAINER_FREE) << name;
    }

    // Only a read-write session generates token pairs.
    CObjectTemplate publicAttributes = PublicTemplate("k", 1024);
    CObjectTemplate privateAttributes = PrivateTemplate("k");
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ISession* readOnly = Open(m_pToken, kRO);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(readOnly->GenerateKeyPair(&mechanism, publicAttributes.Data(),
                                        publicAttributes.Count(), privateAttributes.Data(),
                                        privateAttributes.Count(), &publicKey, &privateKey),
              CKR_SESSION_READ_ONLY);
    // A public template count of zero, or a null place for the private handle, is refused as bad
    // arguments.
    EXPECT_EQ(m_pSession->GenerateKeyPair(&mechanism, publicAttributes.Data(), 0,
                                          privateAttributes.Data(), privateAttributes.Count(),
                                          &publicKey, &privateKey),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->GenerateKeyPair(&mechanism, publicAttributes.Data(),
                                          publicAttributes.Count(), privateAttributes.Data(),
                                          privateAttributes.Count(), &publicKey, nullptr),
              CKR_ARGUMENTS_BAD);
    // After all these refusals, the container for "k" is still free.
    EXPECT_EQ(RecordOf("k").status, CONTAINER_FREE);
}

}  // namespace
