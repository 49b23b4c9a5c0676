/*
 * Tests CAttributeMap, which copies PKCS #11 attributes into storage of its own keyed by type, and
 * the helpers that allocate and free CK_ATTRIBUTE arrays. The cases cover which types are
 * accepted, how Insert refuses duplicates and unknown types while keeping what came before, and
 * how values are read back under width and buffer-size rules. They also cover the heap copies that
 * Get, GetAttr and GetAll hand out, which the caller frees with FreeAttributeArray.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "token/objects/AttributeMap.h"

namespace {

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) {
    return {type, value, length};
}

// The attribute points into the string's own bytes without a terminating null, so a later change
// to the string shows whether the map kept a copy.
CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, std::string& text) {
    return {type, text.data(), text.size()};
}

// Reads exactly ulValueLen bytes of pValue, so no terminating null is needed.
std::string ValueOf(const CK_ATTRIBUTE& attribute) {
    return {static_cast<const char*>(attribute.pValue), attribute.ulValueLen};
}

}  // namespace

TEST(AttributeMapTest, AcceptsTheStandardTypesAndTheVendorRange) {
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        bool accepted;
    };
    // Accepted standard types are mixed with refused gaps next to them. Everything from 0x80000000
    // up is accepted, including 0x100000000, which needs a CK_ULONG wider than 32 bits. A failure
    // prints the type in hex.
    const Case cases[] = {
        {0x000, true},       {0x003, true},      {0x004, false},      {0x012, true},
        {0x013, false},      {0x08B, true},      {0x08C, false},      {0x090, true},
        {0x091, false},      {0x10C, true},      {0x10D, false},      {0x112, false},
        {0x128, true},       {0x129, false},     {0x135, false},      {0x166, true},
        {0x167, false},      {0x181, true},      {0x203, false},      {0x210, true},
        {0x228, false},      {0x229, false},     {0x22A, true},       {0x22F, true},
        {0x303, false},      {0x406, true},      {0x482, true},       {0x503, true},
        {0x504, false},      {0x40000211, true}, {0x40000213, false}, {0x40000600, true},
        {0x7FFFFFFF, false}, {0x80000000, true}, {0xFFFFFFFF, true},  {0x100000000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAcceptedAttributeType(c.type), c.accepted) << std::hex << c.type;
}

// Cut to 32 bits, 0x100000000 would become 0, the value of CKA_CLASS, and Insert would then refuse
// it as a duplicate.
TEST(AttributeMapTest, TypesAreComparedAtFullWidth) {
    CK_ULONG objectClass = CKO_DATA;
    std::string vendor = "vendor";
    CK_ATTRIBUTE attributes[] = {Attr(CKA_CLASS, &objectClass, sizeof(objectClass)),
                                 Text(0x100000000, vendor)};
    CAttributeMap map;
    ASSERT_EQ(map.Insert(attributes, 2), CKR_OK) << "0x100000000 is not a second CKA_CLASS";
    EXPECT_EQ(map.GetCount(), 2u);
}

TEST(AttributeMapTest, InsertKeepsItsOwnCopies) {
    std::string label = "label";
    std::string empty;
    CK_ATTRIBUTE attributes[] = {Text(CKA_LABEL, label), Attr(CKA_VALUE, nullptr, 5),
                                 Text(CKA_APPLICATION, empty)};
    CAttributeMap map;
    ASSERT_EQ(map.Insert(attributes, 3), CKR_OK);
    label = "LABEL";

    // The buffer starts zeroed so that EXPECT_STREQ finds a terminator after the stored bytes.
    char read[8] = {};
    EXPECT_EQ(map.GetValue(CKA_LABEL, read, sizeof(read)), CKR_OK);
    EXPECT_STREQ(read, "label");
    EXPECT_EQ(map.GetValue(CKA_VALUE, read, sizeof(read)), CKR_ATTRIBUTE_VALUE_INVALID)
        << "a null pValue leaves an entry without value";
    EXPECT_EQ(map.GetValue(CKA_APPLICATION, read, sizeof(read)), CKR_ATTRIBUTE_VALUE_INVALID);
}

// The second CKA_LABEL, at index 2, stops the insert: the two attributes before it stay and
// CKA_SUBJECT after it is never added. In the second template, CKA_SUBJECT goes in before 0x13 is
// refused, which leaves a count of 1.
TEST(AttributeMapTest, InsertStopsAtTheFirstRefusedAttributeAndKeepsTheOnesBefore) {
    std::string a = "a", b = "b";
    CK_ATTRIBUTE duplicate[] = {Text(CKA_LABEL, a), Text(CKA_ID, b), Text(CKA_LABEL, b),
                                Text(CKA_SUBJECT, a)};
    CAttributeMap map;
    EXPECT_EQ(map.Insert(duplicate, 4), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(map.GetCount(), 2u);
    char read[2] = {};
    map.GetValue(CKA_LABEL, read, 1);
    EXPECT_EQ(read[0], 'a') << "the first occurrence stays";

    CK_ATTRIBUTE unknown[] = {Text(CKA_SUBJECT, a), Text(0x13, b), Text(CKA_ISSUER, b)};
    map.Clear();
    EXPECT_EQ(map.Insert(unknown, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(map.GetCount(), 1u);
    EXPECT_EQ(map.Insert(nullptr, 1), CKR_ARGUMENTS_BAD);
}

// The CK_ULONG starts with all bits set and ends equal to CKO_SECRET_KEY, so a 4-byte value also
// clears the upper bytes. A 9-byte value does not fit in 8 bytes and leaves the 77 untouched.
TEST(AttributeMapTest, GetValueWidensShorterValuesAndRefusesLongerOnes) {
    std::uint32_t shortClass = CKO_SECRET_KEY;
    std::string nine = "123456789";
    CK_ATTRIBUTE attributes[] = {Attr(CKA_CLASS, &shortClass, sizeof(shortClass)),
                                 Text(CKA_VALUE_LEN, nine)};
    CAttributeMap map(attributes, 2);

    CK_ULONG value = ~0UL;
    EXPECT_EQ(map.GetValue(CKA_CLASS, &value, sizeof(value)), CKR_OK);
    EXPECT_EQ(value, CKO_SECRET_KEY) << "a 4-byte integer fills the whole CK_ULONG";
    value = 77;
    EXPECT_EQ(map.GetValue(CKA_VALUE_LEN, &value, sizeof(value)), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(map.GetValue(CKA_KEY_TYPE, &value, sizeof(value)), CKR_OK);
    EXPECT_EQ(value, 77u) << "an absent type leaves the buffer alone";
}

TEST(AttributeMapTest, SetReplacesOrAddsAndSetIfAbsentKeepsWhatIsThere) {
    std::string first = "first", second = "second!";
    CAttributeMap map;
    ASSERT_EQ(map.Set(Text(CKA_LABEL, first)), CKR_OK);
    ASSERT_EQ(map.Set(Text(CKA_LABEL, second)), CKR_OK);
    EXPECT_EQ(map.SetIfAbsent(CKA_LABEL, first.data(), first.size()), CKR_OK);
    EXPECT_EQ(map.SetIfAbsent(CKA_ID, first.data(), first.size()), CKR_OK);
    EXPECT_EQ(map.Set(Text(0x13, first)), CKR_ATTRIBUTE_TYPE_INVALID);

    char read[16] = {};
    map.GetValue(CKA_LABEL, read, sizeof(read));
    EXPECT_STREQ(read, "second!");
    // The value "first" is read into a buffer that still holds "second!". EXPECT_STREQ passes only
    // because GetValue zero-fills the bytes after the 5 it copies.
    map.GetValue(CKA_ID, read, sizeof(read));
    EXPECT_STREQ(read, "first");
    // Setting a null value keeps an entry for CKA_ID but leaves it without a value.
    EXPECT_EQ(map.Set(Attr(CKA_ID, nullptr, 0)), CKR_OK);
    EXPECT_EQ(map.GetValue(CKA_ID, read, sizeof(read)), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(AttributeMapTest, GetAndGetAttrHandOutHeapCopies) {
    std::string label = "label", id = "id";
    CK_ATTRIBUTE attributes[] = {Text(CKA_LABEL, label), Text(CKA_ID, id)};
    CAttributeMap map(attributes, 2);

    // With a null out, Get only checks whether the type is present.
    EXPECT_EQ(map.Get(CKA_LABEL, nullptr), CKR_OK);
    EXPECT_EQ(map.Get(CKA_SUBJECT, nullptr), CKR_ATTRIBUTE_TYPE_INVALID);

    CK_ATTRIBUTE* out = nullptr;
    ASSERT_EQ(AllocAttributeArray(&out, 1), CKR_OK);
    EXPECT_EQ(out->pValue, nullptr);
    ASSERT_EQ(map.Get(CKA_LABEL, out), CKR_OK);
    EXPECT_EQ(ValueOf(*out), "label");
    EXPECT_NE(out->pValue, label.data());
    out->type = CKA_ID;
    // GetAttr reads the type from out itself and replaces the copy made by the earlier Get.
    ASSERT_EQ(map.GetAttr(out), CKR_OK) << "the previous copy is freed";
    EXPECT_EQ(ValueOf(*out), "id");
    out->type = CKA_SUBJECT;
    EXPECT_EQ(map.GetAttr(out), CKR_ATTRIBUTE_TYPE_INVALID);
    FreeAttributeArray(out, 1);
}

TEST(AttributeMapTest, GetAllCountsThenCopiesInTypeOrder) {
    std::string label = "label", id = "id";
    CK_ULONG objectClass = CKO_DATA;
    CK_ATTRIBUTE attributes[] = {Text(CKA_LABEL, label), Text(CKA_ID, id),
                                 Attr(CKA_CLASS, &objectClass, sizeof(objectClass))};
    CAttributeMap map(attributes, 3);

    CK_ULONG count = 0;
    // A null array asks only for the count. A room of 2 for 3 entries is refused. The copies come
    // out in ascending type order (CKA_CLASS 0, CKA_LABEL 3, CKA_ID 0x102), not in insertion
    // order.
    ASSERT_EQ(map.GetAll(nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 3u);
    CK_ATTRIBUTE* all = nullptr;
    ASSERT_EQ(AllocAttributeArray(&all, count), CKR_OK);
    CK_ULONG tooFew = 2;
    EXPECT_EQ(map.GetAll(all, &tooFew), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(map.GetAll(all, &count), CKR_OK);
    EXPECT_EQ(all[0].type, CKA_CLASS);
    EXPECT_EQ(all[1].type, CKA_LABEL);
    EXPECT_EQ(all[2].type, CKA_ID);
    EXPECT_EQ(ValueOf(all[2]), "id");
    FreeAttributeArray(all, count);

    map.Clear();
    EXPECT_EQ(map.GetCount(), 0u);
}

TEST(AttributeMapTest, AttributeArrays) {
    // The seeded non-null pointer shows that a zero-length request resets it to null. Freeing a
    // null array with a count of 4 must not fail.
    CK_ATTRIBUTE* array = reinterpret_cast<CK_ATTRIBUTE*>(1);
    EXPECT_EQ(AllocAttributeArray(&array, 0), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(array, nullptr);
    FreeAttributeArray(nullptr, 4);
}

TEST(AttributeMapTest, ConstructionKeepsItsResult) {
    std::string a = "a";
    CK_ATTRIBUTE twice[] = {Text(CKA_LABEL, a), Text(CKA_LABEL, a)};
    // A constructor cannot return a result, so the map records it for ConstructionError and keeps
    // the first label. With a count of 1, only the first element is read, so nothing is refused.
    CAttributeMap refused(twice, 2);
    EXPECT_EQ(refused.ConstructionError(), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(refused.GetCount(), 1u) << "the map keeps what was inserted";

    CAttributeMap accepted(twice, 1);
    EXPECT_EQ(accepted.ConstructionError(), CKR_OK);
}
