/*
 * Builds CK_ATTRIBUTE arrays by hand and checks two entry points: ScanObjectTemplate and
 * IObject::CreateIObject. For ScanObjectTemplate, the tests read back the ObjectKind, key type,
 * object class and storage flags it writes into an ObjectTemplateScan. For CreateIObject, they
 * check that missing arguments are refused, that key type aliases are accepted, and that the
 * caller's array keeps its values. A CFakeTokenMgr is created before each factory call, and its
 * LiveObjects count shows that the created objects were deleted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "token/FakeTokenMgr.h"
#include "token/TestObjects.h"
#include "token/objects/ObjectTemplateScan.h"

namespace {

// Key type the scan is expected to report for classes that carry none, such as data objects and
// certificates.
constexpr CK_KEY_TYPE kNone = CK_UNAVAILABLE_INFORMATION;

// One row of the class and type table: each optional attribute goes into the template only when it
// is set. kind and scannedKeyType are compared only for rows that expect CKR_OK, so refused rows
// leave them at their defaults.
struct ScanCase {
    const char* name;
    std::optional<CK_ULONG> objectClass;
    std::optional<CK_ULONG> certificateType;
    std::optional<CK_ULONG> keyType;
    CK_RV expected;
    ObjectKind kind = ObjectKind::Data;
    CK_KEY_TYPE scannedKeyType = kNone;
};

}  // namespace

TEST(ObjectFactoryTest, ClassAndTypeChooseTheObject) {
    // The rows cover each class: the certificate and key types that are built, the ones that are
    // refused, a missing type, and classes the factory does not build. Both SSF33 aliases, 0x201
    // and 0x202, are scanned as CKK_SSF33.
    const ScanCase cases[] = {
        {"data", CKO_DATA, std::nullopt, std::nullopt, CKR_OK, ObjectKind::Data, kNone},
        {"X.509", CKO_CERTIFICATE, CKC_X_509, std::nullopt, CKR_OK, ObjectKind::CertificateX509,
         kNone},
        {"attribute certificate", CKO_CERTIFICATE, CKC_X_509_ATTR_CERT, std::nullopt, CKR_OK,
         ObjectKind::CertificateAttr, kNone},
        {"WTLS certificate", CKO_CERTIFICATE, CKC_WTLS, std::nullopt, CKR_ATTRIBUTE_TYPE_INVALID},
        {"certificate without type", CKO_CERTIFICATE, std::nullopt, std::nullopt,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"RSA public key", CKO_PUBLIC_KEY, std::nullopt, CKK_RSA, CKR_OK, ObjectKind::PublicKeyRSA,
         CKK_RSA},
        {"public key without type", CKO_PUBLIC_KEY, std::nullopt, std::nullopt,
         CKR_TEMPLATE_INCOMPLETE},
        {"EC public key", CKO_PUBLIC_KEY, std::nullopt, CKK_EC, CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA private key", CKO_PRIVATE_KEY, std::nullopt, CKK_RSA, CKR_OK,
         ObjectKind::PrivateKeyRSA, CKK_RSA},
        {"SM2 private key", CKO_PRIVATE_KEY, std::nullopt, CKK_SM2, CKR_ATTRIBUTE_VALUE_INVALID},
        {"AES key", CKO_SECRET_KEY, std::nullopt, CKK_AES, CKR_OK, ObjectKind::SecretKey, CKK_AES},
        {"SM4 key", CKO_SECRET_KEY, std::nullopt, CKK_SM4, CKR_OK, ObjectKind::SecretKey, CKK_SM4},
        {"SSF33 ECB alias", CKO_SECRET_KEY, std::nullopt, 0x201, CKR_OK, ObjectKind::SecretKey,
         CKK_SSF33},
        {"SSF33 CBC alias", CKO_SECRET_KEY, std::nullopt, 0x202, CKR_OK, ObjectKind::SecretKey,
         CKK_SSF33},
        {"two-key DES3", CKO_SECRET_KEY, std::nullopt, CKK_DES2, CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret key without type", CKO_SECRET_KEY, std::nullopt, std::nullopt,
         CKR_TEMPLATE_INCOMPLETE},
        {"hardware feature", CKO_HW_FEATURE, std::nullopt, std::nullopt,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"vendor class", 0x80000001, std::nullopt, std::nullopt, CKR_ATTRIBUTE_VALUE_INVALID},
        {"no class", std::nullopt, std::nullopt, std::nullopt, CKR_TEMPLATE_INCOMPLETE},
    };
    for (const ScanCase& c : cases) {
        // The integers live in this array so that each record's pointer stays valid through the
        // scan.
        CK_ULONG values[3] = {};
        std::vector<CK_ATTRIBUTE> attributes;
        CK_BBOOL modifiable = CK_TRUE;
        // CKA_MODIFIABLE leads every template, so the chosen kind cannot depend on the class being
        // the first record.
        attributes.push_back({CKA_MODIFIABLE, &modifiable, 1});
        if (c.objectClass) attributes.push_back({CKA_CLASS, &(values[0] = *c.objectClass), 8});
        if (c.certificateType)
            attributes.push_back({CKA_CERTIFICATE_TYPE, &(values[1] = *c.certificateType), 8});
        if (c.keyType) attributes.push_back({CKA_KEY_TYPE, &(values[2] = *c.keyType), 8});

        ObjectTemplateScan scan;
        ASSERT_EQ(ScanObjectTemplate(attributes.data(), attributes.size(), &scan), c.expected)
            << c.name;
        // On a refused template the scan's fields are not examined.
        if (c.expected != CKR_OK) continue;
        EXPECT_EQ(scan.kind, c.kind) << c.name;
        EXPECT_EQ(scan.keyType, c.scannedKeyType) << c.name;
    }
}

TEST(ObjectFactoryTest, IntegersMayBeFourBytesButNotLongerThanACKULong) {
    // Four-byte integers must be read as their value: CKO_SECRET_KEY and CKK_DES3 come back
    // intact.
    std::uint32_t shortClass = CKO_SECRET_KEY, shortKeyType = CKK_DES3;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &shortClass, 4}, {CKA_KEY_TYPE, &shortKeyType, 4}};
    ObjectTemplateScan scan;
    ASSERT_EQ(ScanObjectTemplate(attributes, 2, &scan), CKR_OK);
    EXPECT_EQ(scan.objectClass, CKO_SECRET_KEY);
    EXPECT_EQ(scan.keyType, CKK_DES3);

    // Nine bytes is longer than a CK_ULONG, so the record is refused even though its first byte
    // holds a valid class.
    std::uint8_t tooLong[9] = {CKO_DATA};
    CK_ATTRIBUTE overlong[] = {{CKA_CLASS, tooLong, sizeof(tooLong)}};
    EXPECT_EQ(ScanObjectTemplate(overlong, 1, &scan), CKR_ATTRIBUTE_VALUE_INVALID);
    // A class record that has a length but no buffer is refused rather than read.
    CK_ATTRIBUTE nullClass[] = {{CKA_CLASS, nullptr, 8}};
    EXPECT_EQ(ScanObjectTemplate(nullClass, 1, &scan), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(ObjectFactoryTest, StorageFlagsDefaultAndTheLastOccurrenceWins) {
    CK_ULONG data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // With no flags given, the scan reports token false, private false and modifiable true.
    CK_ATTRIBUTE defaults[] = {{CKA_CLASS, &data, sizeof(data)}};
    ObjectTemplateScan scan;
    ASSERT_EQ(ScanObjectTemplate(defaults, 1, &scan), CKR_OK);
    EXPECT_EQ(scan.bToken, CK_FALSE);
    EXPECT_EQ(scan.bPrivate, CK_FALSE);
    EXPECT_EQ(scan.bModifiable, CK_TRUE);

    // CKA_TOKEN appears first as false and later as true, and the later one is kept. The scan
    // object is reused from the defaults case, so each flag asserted below must have been
    // rewritten by this second scan.
    CK_ATTRIBUTE repeated[] = {{CKA_TOKEN, &no, 1},
                               {CKA_CLASS, &data, sizeof(data)},
                               {CKA_MODIFIABLE, &no, 1},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1}};
    ASSERT_EQ(ScanObjectTemplate(repeated, 5, &scan), CKR_OK);
    EXPECT_EQ(scan.bToken, CK_TRUE);
    EXPECT_EQ(scan.bPrivate, CK_TRUE);
    EXPECT_EQ(scan.bModifiable, CK_FALSE);
}

// The factory once rewrote an SSF33 alias in the caller's own array. A template in
// read-only memory would fault on such a write; the caller's value must stay as given.
TEST(ObjectFactoryTest, TheCallersTemplateIsNeverWritten) {
    static const CK_ULONG kSecretKey = CKO_SECRET_KEY;
    static const CK_ULONG kAlias = 0x201;
    // The template and its values are static const, so a write by the factory into either would
    // fault instead of passing unseen.
    static const CK_ATTRIBUTE kTemplate[] = {
        {CKA_CLASS, const_cast<CK_ULONG*>(&kSecretKey), sizeof(CK_ULONG)},
        {CKA_KEY_TYPE, const_cast<CK_ULONG*>(&kAlias), sizeof(CK_ULONG)},
    };
    CFakeTokenMgr manager;
    IObject* object = nullptr;
    CK_RV rv = IObject::CreateIObject(FakeToken(), kTemplate, 2, &object);
    // Only the alias and argument refusals are ruled out; any other result of the create is
    // allowed.
    EXPECT_NE(rv, CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_NE(rv, CKR_ARGUMENTS_BAD);
    delete object;

    CK_ULONG alias = 0x202;
    // The same class record paired with a writable alias variable whose value is checked after
    // create and delete.
    CK_ATTRIBUTE writable[] = {kTemplate[0], {CKA_KEY_TYPE, &alias, sizeof(alias)}};
    object = nullptr;
    IObject::CreateIObject(FakeToken(), writable, 2, &object);
    delete object;
    EXPECT_EQ(alias, 0x202u);
    // Both created objects were deleted, so the manager holds none.
    EXPECT_EQ(manager.LiveObjects(), 0u);
}

TEST(ObjectFactoryTest, RefusesMissingArguments) {
    CFakeTokenMgr manager;
    CK_ULONG data = CKO_DATA;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &data, sizeof(data)}};
    // The non-null sentinel shows that a refused call clears the output pointer.
    IObject* object = reinterpret_cast<IObject*>(1);
    EXPECT_EQ(IObject::CreateIObject(nullptr, attributes, 1, &object), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(object, nullptr);
    // Each remaining call leaves out exactly one argument: the template, the attribute count, or
    // the output pointer.
    EXPECT_EQ(IObject::CreateIObject(FakeToken(), nullptr, 1, &object), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(IObject::CreateIObject(FakeToken(), attributes, 0, &object), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(IObject::CreateIObject(FakeToken(), attributes, 1, nullptr), CKR_ARGUMENTS_BAD);
}
