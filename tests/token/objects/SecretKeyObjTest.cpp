// Secret key objects on the virtual key: the key types and lengths they take, their keys
// against OpenSSL, and what callers may read of them.
#include <gtest/gtest.h>

#include <optional>

#include "softcrypto/CryptoTestSupport.h"
#include "token/KeyObjectFixture.h"
#include "token/keys/IKey.h"
#include "token/keys/ISymmBase.h"

namespace {

// Fixture helpers for building secret key objects from attribute templates, reading back their
// lent key, and running one raw ECB encryption with it; the tests combine them to compare the
// token's results with OpenSSL.
class SecretKeyObj : public KeyObjectFixture {
protected:
    // Every template starts as a secret key of the given type; callers then add CKA_VALUE,
    // CKA_VALUE_LEN or flags.
    static CAttributeTemplate Secret(CK_KEY_TYPE keyType) {
        CAttributeTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, keyType);
        return attributes;
    }

    // Supplies the key bytes directly, and passes false to Make where Generated passes true.
    ObjectPtr Created(CK_KEY_TYPE keyType, const Bytes& value, CK_RV* rv) {
        CAttributeTemplate attributes = Secret(keyType);
        attributes.Data(CKA_VALUE, value);
        return Make(attributes, false, rv);
    }

    // A missing length leaves CKA_VALUE_LEN out of the template entirely, which the first test
    // expects to fail with CKR_TEMPLATE_INCOMPLETE.
    ObjectPtr Generated(CK_KEY_TYPE keyType, std::optional<CK_ULONG> length, CK_RV* rv) {
        CAttributeTemplate attributes = Secret(keyType);
        if (length) attributes.ULong(CKA_VALUE_LEN, *length);
        return Make(attributes, true, rv);
    }

    // The test requires release to come back false, so the returned pointer is never released
    // here.
    static IKey* KeyOf(IObject* object) {
        IKey* key = nullptr;
        bool release = true;
        EXPECT_EQ(object->GetKey(&key, &release), CKR_OK);
        EXPECT_FALSE(release);
        return key;
    }

    // One ECB pass of whole blocks without padding.
    static Bytes EcbEncrypted(IKey* key, const Bytes& plain) {
        // SetParam takes each setting as a pointer to a 32-bit value viewed as bytes, so the
        // locals must stay alive across the calls.
        const std::uint32_t ecb = SYMM_MODE_ECB, none = SYMM_PADDING_NONE;
        EXPECT_EQ(key->SetParam(STD_KP_MODE, reinterpret_cast<const std::uint8_t*>(&ecb)), QXR_OK);
        EXPECT_EQ(key->SetParam(STD_KP_PADDING, reinterpret_cast<const std::uint8_t*>(&none)),
                  QXR_OK);
        // Without padding, the output is exactly as long as the input; the caller must pass whole
        // blocks. The length is both the room given and the count returned.
        Bytes out(plain.size());
        auto length = static_cast<std::uint32_t>(out.size());
        EXPECT_EQ(key->EncryptInit(0), QXR_OK);
        EXPECT_EQ(key->EncryptFinal(plain.data(), static_cast<std::uint32_t>(plain.size()),
                                    out.data(), &length, 0),
                  QXR_OK);
        // Trims the buffer to the length EncryptFinal reported.
        out.resize(length);
        return out;
    }
};

// One row per key type and length, giving the expected outcome for both the created and the
// generated path.
struct LengthCase {
    CK_KEY_TYPE keyType;
    CK_ULONG length;
    CK_RV created;    // from a CKA_VALUE of the length
    CK_RV generated;  // from a CKA_VALUE_LEN of the length
    // Expected CKA_QXALGID byte; rows that are rejected carry 0, which is never checked because no
    // object is made for them.
    std::uint8_t algorithm;
};

// Generic secrets are admitted with values of 1 to 256 bytes; RC2, RC4 and RC5 are not.
TEST_F(SecretKeyObj, KeyTypeAndLengthChooseTheAlgorithmByte) {
    // AES with 40 bytes is the one row where the two paths differ: a 40-byte value gives
    // CKR_KEY_SIZE_RANGE, while a CKA_VALUE_LEN of 40 gives CKR_ATTRIBUTE_VALUE_INVALID.
    const LengthCase cases[] = {
        {CKK_DES, 8, CKR_OK, CKR_OK, 0x00},
        {CKK_DES, 7, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKK_DES3, 24, CKR_OK, CKR_OK, 0x02},
        {CKK_DES3, 16, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKK_AES, 16, CKR_OK, CKR_OK, 0x04},
        {CKK_AES, 24, CKR_OK, CKR_OK, 0x04},
        {CKK_AES, 32, CKR_OK, CKR_OK, 0x04},
        {CKK_AES, 20, CKR_KEY_SIZE_RANGE, CKR_KEY_SIZE_RANGE, 0},
        {CKK_AES, 40, CKR_KEY_SIZE_RANGE, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKK_SSF33, 16, CKR_OK, CKR_OK, 0x03},
        {CKK_SM1, 16, CKR_OK, CKR_OK, 0x05},
        {CKK_SM4, 16, CKR_OK, CKR_OK, 0x06},
        {CKK_SM4, 32, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKK_GENERIC_SECRET, 1, CKR_OK, CKR_OK, 0x00},
        {CKK_GENERIC_SECRET, 256, CKR_OK, CKR_OK, 0x00},
        {CKK_GENERIC_SECRET, 257, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKK_RC4, 16, CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID, 0},
        {CKK_RC2, 16, CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID, 0},
        {CKK_RC5, 16, CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID, 0},
    };
    for (const LengthCase& c : cases) {
        // Key type is traced in hex and length in decimal, so a failing row can be told apart.
        SCOPED_TRACE(testing::Message() << std::hex << c.keyType << " " << std::dec << c.length);
        // Each row is tried twice: false builds the key from a value, true asks for generation.
        for (bool generate : {false, true}) {
            CK_RV rv = CKR_OK;
            ObjectPtr object = generate ? Generated(c.keyType, c.length, &rv)
                                        : Created(c.keyType, RandomBytes(c.length, 1), &rv);
            EXPECT_EQ(rv, generate ? c.generated : c.created) << "generate " << generate;
            // A failed make yields no object, so the attribute checks below run only for accepted
            // rows.
            if (!object) continue;
            EXPECT_EQ(ByteOf(object.get(), CKA_QXALGID), c.algorithm);
            CK_ULONG size = 0;
            // Object size, CKA_VALUE_LEN and the length of CKA_VALUE must all equal the row's
            // length; for AES 24, all three are 24.
            EXPECT_EQ(object->GetObjectSize(&size), CKR_OK);
            EXPECT_EQ(size, c.length);
            EXPECT_EQ(ULongOf(object.get(), CKA_VALUE_LEN), c.length);
            EXPECT_EQ(AttributeOf(object.get(), CKA_VALUE).size(), c.length);
        }
    }
    CK_RV rv = CKR_OK;
    // With no length given, generation yields a null object and the template is reported
    // incomplete.
    EXPECT_EQ(Generated(CKK_GENERIC_SECRET, std::nullopt, &rv), nullptr);
    EXPECT_EQ(rv, CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(SecretKeyObj, CreatedKeysEncipherAsOpenSslDoes) {
    const struct {
        CK_KEY_TYPE keyType;
        CK_ULONG length;
        const char* cipher;
    } rows[] = {{CKK_DES, 8, "DES-EDE3-ECB"}, {CKK_DES3, 24, "DES-EDE3-ECB"},
                {CKK_AES, 16, "AES-128-ECB"}, {CKK_AES, 24, "AES-192-ECB"},
                {CKK_AES, 32, "AES-256-ECB"}, {CKK_SM4, 16, "SM4-ECB"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cipher);
        // 64 bytes is a whole number of both 8-byte DES blocks and 16-byte AES and SM4 blocks, as
        // EcbEncrypted needs.
        const Bytes value = RandomBytes(row.length, 2), plain = RandomBytes(64, 3);
        CK_RV rv = CKR_OK;
        ObjectPtr object = Created(row.keyType, value, &rv);
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(AttributeOf(object.get(), CKA_VALUE), value);
        // Single DES is triple DES with three equal keys.
        Bytes oracleKey = value;
        // An 8-byte DES value is appended twice, giving the 24 bytes DES-EDE3-ECB expects.
        if (row.keyType == CKK_DES)
            for (int i = 0; i < 2; ++i)
                oracleKey.insert(oracleKey.end(), value.begin(), value.end());
        EXPECT_EQ(EcbEncrypted(KeyOf(object.get()), plain),
                  OpenSslCipher(row.cipher, oracleKey, {}, plain, true));
    }
}

// A generated key is read out and checked by OpenSSL: AES-256 gives its 32 bytes.
TEST_F(SecretKeyObj, GeneratedKeyIsWhatItEnciphersWith) {
    CK_RV rv = CKR_OK;
    ObjectPtr object = Generated(CKK_AES, 32, &rv);
    ASSERT_EQ(rv, CKR_OK);
    const Bytes value = AttributeOf(object.get(), CKA_VALUE);
    ASSERT_EQ(value.size(), 32u);
    // 32 bytes is two AES blocks, so the unpadded ECB pass takes it whole.
    const Bytes plain = RandomBytes(32, 4);
    EXPECT_EQ(EcbEncrypted(KeyOf(object.get()), plain),
              OpenSslCipher("AES-256-ECB", value, {}, plain, true));
}

// An empty optional leaves that flag out of the template, so the first row tests the defaults,
// which must read as readable.
TEST_F(SecretKeyObj, ValueIsReadableOnlyFromAnExtractableKeyThatIsNotSensitive) {
    const struct {
        std::optional<bool> sensitive, extractable;
        bool readable;
    } rows[] = {{std::nullopt, std::nullopt, true},
                {false, true, true},
                {true, std::nullopt, false},
                {std::nullopt, false, false}};
    const Bytes value = RandomBytes(16, 5);
    for (const auto& row : rows) {
        CAttributeTemplate attributes = Secret(CKK_AES);
        attributes.Data(CKA_VALUE, value);
        if (row.sensitive) attributes.Bool(CKA_SENSITIVE, *row.sensitive);
        if (row.extractable) attributes.Bool(CKA_EXTRACTABLE, *row.extractable);
        CK_RV rv = CKR_OK;
        ObjectPtr object = Make(attributes, false, &rv);
        ASSERT_EQ(rv, CKR_OK);
        // The buffer is larger than the 16-byte value and pre-filled with 0xAA, so a refused read
        // can be checked for leaving it untouched.
        Bytes buffer(32, 0xAA);
        CK_ATTRIBUTE attribute{CKA_VALUE, buffer.data(), 32};
        rv = object->GetAttributeValue(&attribute, 1);
        if (row.readable) {
            EXPECT_EQ(rv, CKR_OK);
            // Only the first 16 bytes are compared; the rest of the buffer is beyond the value.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), value);
            continue;
        }
        EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
        // A refused read must also mark the length as unavailable.
        EXPECT_EQ(attribute.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(buffer, Bytes(32, 0xAA));
        // A null pValue asks only for the length, and even that must be refused for this key.
        attribute.pValue = nullptr;
        EXPECT_EQ(object->GetAttributeValue(&attribute, 1), CKR_ATTRIBUTE_SENSITIVE);
        // The key still works for the token's own operations.
        EXPECT_NE(KeyOf(object.get()), nullptr);
    }
}

// The history flags are fixed when the key is made: making a key sensitive later does not
// make it always sensitive, and neither a set nor a copy may raise them.
TEST_F(SecretKeyObj, HistoryFlagsAreFixedWhenTheKeyIsMade) {
    CK_RV rv = CKR_OK;
    ObjectPtr object = Created(CKK_AES, RandomBytes(16, 6), &rv);
    ASSERT_EQ(rv, CKR_OK);
    // A key made without CKA_SENSITIVE or CKA_EXTRACTABLE has both history flags false.
    EXPECT_EQ(ByteOf(object.get(), CKA_ALWAYS_SENSITIVE), CK_FALSE);
    EXPECT_EQ(ByteOf(object.get(), CKA_NEVER_EXTRACTABLE), CK_FALSE);

    CAttributeTemplate lock;
    lock.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false);
    // Raising sensitivity and dropping extractability afterwards is accepted, but the history
    // flags must stay false.
    ASSERT_EQ(object->SetAttributeValue(lock.Records(), lock.Count()), CKR_OK);
    EXPECT_EQ(ByteOf(object.get(), CKA_SENSITIVE), CK_TRUE);
    EXPECT_EQ(ByteOf(object.get(), CKA_ALWAYS_SENSITIVE), CK_FALSE);
    EXPECT_EQ(ByteOf(object.get(), CKA_NEVER_EXTRACTABLE), CK_FALSE);

    for (CK_ATTRIBUTE_TYPE type : {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
        CAttributeTemplate raise;
        raise.Bool(type, true);
        EXPECT_EQ(object->SetAttributeValue(raise.Records(), raise.Count()),
                  CKR_ATTRIBUTE_READ_ONLY);
        // The output starts as a non-null dummy so the test can see that a refused Copy writes
        // nullptr.
        IObject* copy = reinterpret_cast<IObject*>(1);
        EXPECT_EQ(object->Copy(raise.Records(), raise.Count(), &copy), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(copy, nullptr);
    }
    // Sensitive stays sensitive, unextractable stays so.
    CAttributeTemplate undo;
    undo.Bool(CKA_SENSITIVE, false);
    // Once set, sensitivity cannot be turned off again, and extractability cannot be restored.
    EXPECT_EQ(object->SetAttributeValue(undo.Records(), undo.Count()), CKR_ATTRIBUTE_READ_ONLY);
    CAttributeTemplate reopen;
    reopen.Bool(CKA_EXTRACTABLE, true);
    EXPECT_EQ(object->SetAttributeValue(reopen.Records(), reopen.Count()), CKR_ATTRIBUTE_READ_ONLY);

    CAttributeTemplate sensitive = Secret(CKK_AES);
    sensitive.Data(CKA_VALUE, RandomBytes(16, 7))
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_EXTRACTABLE, false);
    // A key made sensitive and unextractable from the start gets both history flags true.
    ObjectPtr locked = Make(sensitive, false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(ByteOf(locked.get(), CKA_ALWAYS_SENSITIVE), CK_TRUE);
    EXPECT_EQ(ByteOf(locked.get(), CKA_NEVER_EXTRACTABLE), CK_TRUE);
}

// Per the rows: wrap without encrypt and unwrap without decrypt are refused; with wrap and encrypt
// both false, the template is accepted unless verify is also false, and likewise sign with unwrap
// and decrypt.
TEST_F(SecretKeyObj, UsageFlagsMustBeConsistent) {
    const struct {
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>> flags;
        CK_RV expected;
    } rows[] = {
        {{{CKA_WRAP, true}, {CKA_ENCRYPT, false}}, CKR_TEMPLATE_INCONSISTENT},
        {{{CKA_UNWRAP, true}, {CKA_DECRYPT, false}}, CKR_TEMPLATE_INCONSISTENT},
        {{{CKA_WRAP, false}, {CKA_ENCRYPT, false}, {CKA_VERIFY, false}}, CKR_TEMPLATE_INCONSISTENT},
        {{{CKA_WRAP, false}, {CKA_ENCRYPT, false}}, CKR_OK},
        {{{CKA_UNWRAP, false}, {CKA_DECRYPT, false}, {CKA_SIGN, false}}, CKR_TEMPLATE_INCONSISTENT},
    };
    for (const auto& row : rows) {
        CAttributeTemplate attributes = Secret(CKK_DES);
        attributes.Data(CKA_VALUE, RandomBytes(8, 8));
        for (const auto& [type, value] : row.flags) attributes.Bool(type, value);
        CK_RV rv = CKR_OK;
        // Only the return code matters; the object, if any, is dropped at once.
        Make(attributes, false, &rv);
        EXPECT_EQ(rv, row.expected);
    }
}

// The copy has a key of its own: it enciphers the same after its source is gone.
TEST_F(SecretKeyObj, CopyWorksAfterItsSourceIsDestroyed) {
    for (CK_KEY_TYPE keyType : {CKK_AES, CKK_SM4}) {
        CK_RV rv = CKR_OK;
        const Bytes value = RandomBytes(16, 9), plain = RandomBytes(32, 10);
        ObjectPtr source = Created(keyType, value, &rv);
        ASSERT_EQ(rv, CKR_OK);
        // The reference ciphertext comes from the source before any copy exists.
        const Bytes expected = EcbEncrypted(KeyOf(source.get()), plain);
        CAttributeTemplate label;
        label.Text(CKA_LABEL, "copy");
        IObject* copied = nullptr;
        ASSERT_EQ(source->Copy(label.Records(), label.Count(), &copied), CKR_OK);
        ObjectPtr copy(copied);
        // release() gives up ObjectPtr's ownership first, so the source ends only through Destroy
        // and is not freed twice.
        ASSERT_EQ(source.release()->Destroy(), CKR_OK);
        EXPECT_EQ(AttributeOf(copy.get(), CKA_VALUE), value);
        // The copy must still give the value and ciphertext recorded from the destroyed source.
        EXPECT_EQ(EcbEncrypted(KeyOf(copy.get()), plain), expected);
    }
}

TEST_F(SecretKeyObj, GenericSecretRoundTrips) {
    const Bytes value = RandomBytes(100, 11);
    CK_RV rv = CKR_OK;
    ObjectPtr object = Created(CKK_GENERIC_SECRET, value, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(AttributeOf(object.get(), CKA_VALUE), value);
    IKey* key = KeyOf(object.get());
    Bytes exported(256);
    auto length = static_cast<std::uint32_t>(exported.size());
    // Export of a generic secret must give back exactly the 100 bytes it was made with; length
    // goes in as room and comes back as the count written.
    ASSERT_EQ(key->Export(0, exported.data(), &length), QXR_OK);
    exported.resize(length);
    EXPECT_EQ(exported, value);

    IObject* copied = nullptr;
    CAttributeTemplate none;
    none.Text(CKA_LABEL, "");
    ASSERT_EQ(object->Copy(none.Records(), none.Count(), &copied), CKR_OK);
    ObjectPtr copy(copied);
    // The source is destroyed before the copy's value is read, so the value must belong to the
    // copy.
    object.reset();
    EXPECT_EQ(AttributeOf(copy.get(), CKA_VALUE), value);

    // Generated ones come from the card's random numbers, two chunks for 200 bytes.
    m_pTransport->ForgetExchanges();
    ObjectPtr generated = Generated(CKK_GENERIC_SECRET, 200, &rv);
    ASSERT_EQ(rv, CKR_OK);
    int challenges = 0;
    // Each exchange whose command begins with the bytes 00 84 counts as one challenge; exchanges
    // were forgotten just before, so only this generation is counted.
    for (const CardExchange& exchange : m_pTransport->Exchanges())
        if (exchange.command[0] == 0x00 && exchange.command[1] == 0x84) ++challenges;
    EXPECT_EQ(challenges, 2);
    EXPECT_EQ(AttributeOf(generated.get(), CKA_VALUE).size(), 200u);
}

// A template with neither CKA_VALUE nor generation makes an object that holds no key yet.
TEST_F(SecretKeyObj, KeyIsLentOnlyOnceMade) {
    IObject* made = nullptr;
    CAttributeTemplate attributes = Secret(CKK_AES);
    ASSERT_EQ(IObject::CreateIObject(m_pToken, attributes.Records(), attributes.Count(), &made),
              CKR_OK);
    ObjectPtr object(made);
    IKey* key = nullptr;
    bool release = false;
    // Asking for its key before it is made fails as not initialized.
    EXPECT_EQ(object->GetKey(&key, &release), CKR_OPERATION_NOT_INITIALIZED);
    // A null key output is refused before anything else.
    EXPECT_EQ(object->GetKey(nullptr, &release), CKR_ARGUMENTS_BAD);
}

}  // namespace
