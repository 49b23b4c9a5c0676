// Wrapping and unwrapping through a session on the virtual key: secret keys wrapped under a
// generated RSA public key as OpenSSL would, and unwrapped by the card's private key.
#include <gtest/gtest.h>

#include "token/SessionKeysFixture.h"

namespace {

// Each test gets a fresh 1024-bit RSA pair labelled "Wrap", the same public key loaded into
// OpenSSL for comparison, and a 16-byte AES session key with a random value. Tests wrap that AES
// key under the pair's public key, or unwrap blocks into new secret keys with the private key.
class SessionKeyWrap : public SessionKeysFixture {
protected:
    // Every step asserts, because each step needs the one before it. The OpenSSL key is built from
    // the public handle, and the AES key needs the base fixture's session.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SessionKeysFixture::SetUp());
        m_pair = GeneratePair("Wrap", 1024);
        // A non-zero private handle is the only check that generation succeeded; the public handle
        // is then used unchecked.
        ASSERT_NE(m_pair.privateKey, 0u);
        m_openSslKey = OpenSslKeyOf(m_pair.publicKey);
        ASSERT_NE(m_openSslKey, nullptr);
        m_aesValue = RandomBytes(16);
        m_aesKey = SecretKey(CKK_AES, m_aesValue);
    }

    // Wrap follows the two-call length protocol. A first call with a null buffer asks for the
    // size, the vector is resized, and a second call fills it. A failure of the size query comes
    // back as-is, so refusal tests see the first error the module reports.
    CK_RV Wrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key,
               Bytes* wrapped) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_ULONG length = 0;
        CK_RV rv = m_pSession->WrapKey(&mechanism, ObjectOfHandle(wrappingKey), ObjectOfHandle(key),
                                       nullptr, &length);
        if (rv != CKR_OK) return rv;
        wrapped->resize(length);
        rv = m_pSession->WrapKey(&mechanism, ObjectOfHandle(wrappingKey), ObjectOfHandle(key),
                                 wrapped->data(), &length);
        // A failed second call leaves `wrapped` empty, so a test never reads bytes from a
        // half-finished wrap.
        wrapped->resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    // The template is taken by value so callers can build it inline or move it in. Both RSA
    // mechanisms used here carry no parameter, hence the null pointer and zero length.
    CK_RV Unwrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE unwrappingKey, const Bytes& wrapped,
                 CObjectTemplate attributes, CK_OBJECT_HANDLE* key) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return m_pSession->UnwrapKey(&mechanism, ObjectOfHandle(unwrappingKey), wrapped.data(),
                                     wrapped.size(), attributes.Data(), attributes.Count(), key);
    }

    // Only the class and key type are set. The key's bytes come from the unwrapped block, and
    // CKA_VALUE_LEN is left for callers that need it.
    static CObjectTemplate SecretTemplate(CK_KEY_TYPE keyType) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, keyType);
        return attributes;
    }

    // The value right-aligned in a zeroed block of the modulus.
    static Bytes RawBlock(const Bytes& value) {
        // 128 is the modulus size in bytes, so a 16-byte AES value gets 112 leading zero bytes.
        // The value must not be longer than 128 bytes.
        Bytes block(128 - value.size());
        block.insert(block.end(), value.begin(), value.end());
        return block;
    }

    Pair m_pair;
    // The OpenSSL form of m_pair.publicKey, used to produce or check blocks independently of the
    // card.
    PkeyPtr m_openSslKey;
    Bytes m_aesValue;
    // The handle stays 0 until SetUp creates the key with value m_aesValue.
    CK_OBJECT_HANDLE m_aesKey = 0;
};

// The card wraps with PKCS#1 v1.5 into one 128-byte block, the size of the 1024-bit modulus. That
// padding is random, so the block cannot be compared with OpenSSL's output. Only the unwrap below
// proves the block holds the AES value.
TEST_F(SessionKeyWrap, Pkcs1WrappedKeyIsUnwrappedOnTheCard) {
    Bytes wrapped;
    ASSERT_EQ(Wrap(CKM_RSA_PKCS, m_pair.publicKey, m_aesKey, &wrapped), CKR_OK);
    ASSERT_EQ(wrapped.size(), 128u);
    // Two PKCS#1 encryptions of the same 16 bytes match only if their random padding happens to
    // coincide.
    EXPECT_NE(Bytes(wrapped), OpenSslEncryptPkcs1(m_openSslKey.get(), m_aesValue))
        << "random padding";

    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(Unwrap(CKM_RSA_PKCS, m_pair.privateKey, wrapped, SecretTemplate(CKK_AES), &unwrapped),
              CKR_OK);
    EXPECT_EQ(ValueOf(unwrapped, CKA_VALUE), m_aesValue);
    // The key was unwrapped, not generated on the token, so CKA_LOCAL stays false.
    EXPECT_FALSE(FlagOf(unwrapped, CKA_LOCAL));
    EXPECT_EQ(ULongOf(unwrapped, CKA_VALUE_LEN), 16u);
    // The template sets no CKA_TOKEN, so the new key is a session object and does not appear in
    // the token's list.
    EXPECT_FALSE(InTokenList(unwrapped));

    // What OpenSSL wraps the card unwraps too.
    const Bytes des3 = RandomBytes(24);
    CK_OBJECT_HANDLE fromOpenSsl = 0;
    // This checks the opposite direction: a 24-byte DES3 value encrypted by OpenSSL alone must
    // unwrap on the card.
    ASSERT_EQ(Unwrap(CKM_RSA_PKCS, m_pair.privateKey, OpenSslEncryptPkcs1(m_openSslKey.get(), des3),
                     SecretTemplate(CKK_DES3), &fromOpenSsl),
              CKR_OK);
    EXPECT_EQ(ValueOf(fromOpenSsl, CKA_VALUE), des3);
}

// CKM_RSA_X_509 is deterministic, so the card's block must equal OpenSSL's raw public operation on
// the zero-padded value.
TEST_F(SessionKeyWrap, RawWrappingIsOpenSslsRawRsaOfTheValueBehindZeros) {
    Bytes wrapped;
    ASSERT_EQ(Wrap(CKM_RSA_X_509, m_pair.publicKey, m_aesKey, &wrapped), CKR_OK);
    EXPECT_EQ(wrapped, OpenSslPublicRaw(m_openSslKey.get(), RawBlock(m_aesValue)));

    // A raw unwrap recovers all 128 bytes. CKA_VALUE_LEN 16 tells the module that the key is the
    // last 16 of them.
    CObjectTemplate withLength = SecretTemplate(CKK_AES);
    withLength.ULong(CKA_VALUE_LEN, 16);
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(Unwrap(CKM_RSA_X_509, m_pair.privateKey, wrapped, std::move(withLength), &unwrapped),
              CKR_OK);
    EXPECT_EQ(ValueOf(unwrapped, CKA_VALUE), m_aesValue);

    // A key type of one length needs no CKA_VALUE_LEN; AES has three.
    const Bytes des = RandomBytes(8);
    // DES has a single length of 8 bytes, so the last 8 bytes of the block are taken without a
    // length in the template.
    const Bytes desWrapped = OpenSslPublicRaw(m_openSslKey.get(), RawBlock(des));
    ASSERT_EQ(
        Unwrap(CKM_RSA_X_509, m_pair.privateKey, desWrapped, SecretTemplate(CKK_DES), &unwrapped),
        CKR_OK);
    EXPECT_EQ(ValueOf(unwrapped, CKA_VALUE), des);
    // Both calls reuse the AES block: 112 zeros followed by 16 random bytes. With DES the last 8
    // bytes would be the key, but bytes 112 to 119 hold the first half of the AES value. They are
    // not zeros, so the block is refused.
    EXPECT_EQ(
        Unwrap(CKM_RSA_X_509, m_pair.privateKey, wrapped, SecretTemplate(CKK_AES), &unwrapped),
        CKR_TEMPLATE_INCOMPLETE);
    // A block that is more than the value behind zeros was not wrapped for this key.
    EXPECT_EQ(
        Unwrap(CKM_RSA_X_509, m_pair.privateKey, wrapped, SecretTemplate(CKK_DES), &unwrapped),
        CKR_WRAPPED_KEY_INVALID);
}

// A 64-byte buffer is too small for the 128-byte block. The module still writes the needed size
// into `length`, so the caller can retry with a buffer of that size.
TEST_F(SessionKeyWrap, BufferAndLengthFollowTheOutputRules) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(64);
    CK_ULONG length = wrapped.size();
    EXPECT_EQ(m_pSession->WrapKey(&mechanism, ObjectOfHandle(m_pair.publicKey),
                                  ObjectOfHandle(m_aesKey), wrapped.data(), &length),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
}

// Every refusal of a wrap, with its key objects.
TEST_F(SessionKeyWrap, WrapRefusals) {
    // A secret key that may not be wrapped, used as the key being wrapped.
    CObjectTemplate noWrap;
    noWrap.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_WRAP, false)
        .Bytes(CKA_VALUE, RandomBytes(16));
    CK_OBJECT_HANDLE unwrappable = 0;
    ASSERT_EQ(m_pSession->CreateObject(noWrap.Data(), noWrap.Count(), &unwrappable), CKR_OK);
    // The key the last case expects to be refused as sensitive.
    const CK_OBJECT_HANDLE sensitive = SecretKey(CKK_AES, RandomBytes(16), true, true);
    CK_RV rv = CKR_OK;
    // This public key is generated with CKA_WRAP false, so it cannot serve as a wrapping key.
    CObjectTemplate publicAttributes = PublicTemplate("NoWrap", 1024);
    publicAttributes.Bool(CKA_WRAP, false);
    const Pair noWrapPair =
        GeneratePair(std::move(publicAttributes), PrivateTemplate("NoWrap"), &rv);
    ASSERT_EQ(rv, CKR_OK);

    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE wrappingKey, key;
        CK_RV rv;
    };
    // The AES rows expect RSA keys to be the only wrapping keys. An AES key under an RSA mechanism
    // is a key-type mismatch; any AES mechanism is an unknown mechanism.
    const Case cases[] = {
        {"wrapping key without CKA_WRAP", CKM_RSA_PKCS, noWrapPair.publicKey, m_aesKey,
         CKR_KEY_NOT_WRAPPABLE},
        {"wrapped key without CKA_WRAP", CKM_RSA_PKCS, m_pair.publicKey, unwrappable,
         CKR_KEY_NOT_WRAPPABLE},
        {"private key as wrapping key", CKM_RSA_PKCS, m_pair.privateKey, m_aesKey,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"unknown mechanism", CKM_RSA_PKCS_OAEP, m_pair.publicKey, m_aesKey, CKR_MECHANISM_INVALID},
        {"a public key wrapped", CKM_RSA_PKCS, m_pair.publicKey, m_pair.publicKey,
         CKR_KEY_NOT_WRAPPABLE},
        // Keys wrap under RSA keys only: no other mechanism claims to wrap.
        {"AES mechanism, RSA key", CKM_AES_ECB, m_pair.publicKey, m_aesKey, CKR_MECHANISM_INVALID},
        {"RSA mechanism, AES key", CKM_RSA_PKCS, m_aesKey, m_aesKey,
         CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"AES mechanism, AES key", CKM_AES_CBC_PAD, m_aesKey, m_aesKey, CKR_MECHANISM_INVALID},
        {"a sensitive key", CKM_RSA_PKCS, m_pair.publicKey, sensitive, CKR_ATTRIBUTE_SENSITIVE},
    };
    // Each case goes through Wrap, so a refusal may come from the size query. SCOPED_TRACE names
    // the failing row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wrapped;
        EXPECT_EQ(Wrap(c.mechanism, c.wrappingKey, c.key, &wrapped), c.rv);
    }

    // Each of the four calls nulls exactly one required argument. A null buffer alone is the
    // length query and is accepted.
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG length = 0;
    IObject* wrapping = ObjectOfHandle(m_pair.publicKey);
    IObject* key = ObjectOfHandle(m_aesKey);
    EXPECT_EQ(m_pSession->WrapKey(nullptr, wrapping, key, nullptr, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->WrapKey(&mechanism, nullptr, key, nullptr, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->WrapKey(&mechanism, wrapping, nullptr, nullptr, &length),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->WrapKey(&mechanism, wrapping, key, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Keys made in m_pSession are unknown to a second session on the same token.
    ISession* other = Open(m_pToken, kRW);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->WrapKey(&mechanism, wrapping, key, nullptr, &length),
              CKR_OBJECT_HANDLE_INVALID)
        << "another session's key";
}

// Every refusal of an unwrap; none leaves an object behind.
TEST_F(SessionKeyWrap, UnwrapRefusals) {
    // One valid PKCS#1 block serves every case, so each refusal is caused by the template, key or
    // mechanism rather than by the data.
    Bytes wrapped;
    ASSERT_EQ(Wrap(CKM_RSA_PKCS, m_pair.publicKey, m_aesKey, &wrapped), CKR_OK);
    // The private template is built by hand with only CKA_TOKEN and a label, unlike
    // PrivateTemplate. The row that uses this key expects CKR_KEY_NOT_WRAPPABLE.
    CObjectTemplate publicAttributes = PublicTemplate("NoUnwrap", 1024);
    CObjectTemplate privateAttributes;
    privateAttributes.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "NoUnwrap");
    CK_RV rv = CKR_OK;
    const Pair noUnwrapPair =
        GeneratePair(std::move(publicAttributes), std::move(privateAttributes), &rv);
    ASSERT_EQ(rv, CKR_OK);

    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE unwrappingKey;
        // Captureless lambdas convert to plain function pointers, which lets the case table stay a
        // const array.
        void (*attributes)(CObjectTemplate&);
        CK_RV rv;
    };
    // Worked mismatches in this table: a 9-byte class cannot be read as an 8-byte CK_ULONG;
    // CKA_VALUE_LEN 24 contradicts the 16 bytes unwrapped; and 16 bytes is too short for DES3,
    // which takes 24.
    const Case cases[] = {
        {"no class", CKM_RSA_PKCS, m_pair.privateKey,
         [](CObjectTemplate& t) { t.ULong(CKA_KEY_TYPE, CKK_AES); }, CKR_TEMPLATE_INCONSISTENT},
        {"a data object", CKM_RSA_PKCS, m_pair.privateKey,
         [](CObjectTemplate& t) { t.ULong(CKA_CLASS, CKO_DATA).ULong(CKA_KEY_TYPE, CKK_AES); },
         CKR_TEMPLATE_INCONSISTENT},
        {"class longer than a CK_ULONG", CKM_RSA_PKCS, m_pair.privateKey,
         [](CObjectTemplate& t) { t.Bytes(CKA_CLASS, Bytes(9)).ULong(CKA_KEY_TYPE, CKK_AES); },
         CKR_TEMPLATE_INCOMPLETE},
        {"empty key type", CKM_RSA_PKCS, m_pair.privateKey,
         [](CObjectTemplate& t) {
             // A key-type attribute that is present but carries a null pointer and zero length.
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).Bytes(CKA_KEY_TYPE, nullptr, 0);
         },
         CKR_TEMPLATE_INCOMPLETE},
        {"length other than the value's", CKM_RSA_PKCS, m_pair.privateKey,
         [](CObjectTemplate& t) {
             t.ULong(CKA_CLASS, CKO_SECRET_KEY)
                 .ULong(CKA_KEY_TYPE, CKK_AES)
                 .ULong(CKA_VALUE_LEN, 24);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"value too short for its type", CKM_RSA_PKCS, m_pair.privateKey,
         [](CObjectTemplate& t) {
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_DES3);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"private key without CKA_UNWRAP", CKM_RSA_PKCS, noUnwrapPair.privateKey,
         [](CObjectTemplate& t) {
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
         },
         CKR_KEY_NOT_WRAPPABLE},
        {"public key as unwrapping key", CKM_RSA_PKCS, m_pair.publicKey,
         [](CObjectTemplate& t) {
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"mechanism the module does not know", CKM_CDMF_ECB, m_pair.privateKey,
         [](CObjectTemplate& t) {
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
         },
         CKR_MECHANISM_INVALID},
        {"AES mechanism, RSA key", CKM_AES_ECB, m_pair.privateKey,
         [](CObjectTemplate& t) {
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
         },
         CKR_MECHANISM_INVALID},
        {"AES mechanism, AES key", CKM_AES_CBC_PAD, m_aesKey,
         [](CObjectTemplate& t) {
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
         },
         CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting objects before and after shows that a refused unwrap creates nothing, not even
        // temporarily.
        const std::size_t before = ObjectCount();
        CObjectTemplate attributes;
        c.attributes(attributes);
        // The handle starts at a non-zero value, so seeing 0 afterwards proves the module writes 0
        // on refusal.
        CK_OBJECT_HANDLE key = 5;
        EXPECT_EQ(Unwrap(c.mechanism, c.unwrappingKey, wrapped, std::move(attributes), &key), c.rv);
        EXPECT_EQ(key, 0u);
        EXPECT_EQ(ObjectCount(), before);
    }

    // Direct calls check the argument rules: a zero-length wrapped block, an empty template and a
    // null output handle are each refused.
    CObjectTemplate attributes = SecretTemplate(CKK_AES);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    IObject* privateKey = ObjectOfHandle(m_pair.privateKey);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(m_pSession->UnwrapKey(&mechanism, privateKey, wrapped.data(), 0, attributes.Data(),
                                    attributes.Count(), &key),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->UnwrapKey(&mechanism, privateKey, wrapped.data(), wrapped.size(),
                                    attributes.Data(), 0, &key),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->UnwrapKey(&mechanism, privateKey, wrapped.data(), wrapped.size(),
                                    attributes.Data(), attributes.Count(), nullptr),
              CKR_ARGUMENTS_BAD);
}

}  // namespace
