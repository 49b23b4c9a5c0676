/*
 * Tests the base object behaviour through CTestStorage and CBareObject. It covers handles from
 * CFakeTokenMgr, Destroy, Copy, GetAttributeValue, per-operation attribute validation, matching,
 * SetAttributeValue and Modify, and the binding of token objects to card file identifiers.
 * CTemplate builds CK_ATTRIBUTE arrays whose values it owns. The ObjectTest fixture makes a data
 * object in one of two ways: as the token rebuilds one (TEMPLATE_FROM_TOKEN) or as a caller
 * creates one (TEMPLATE_FROM_CALLER). The fixture's m_manager exists before any object in a test
 * body, and tests read its LiveObjects count to see which objects are still registered.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/StatusCode.h"
#include "token/FakeTokenMgr.h"
#include "token/TestObjects.h"

namespace {

// Attribute records over values that live as long as the test.
class CTemplate {
public:
    // Each integer setter copies its argument at its own width, so U32 and U16 records test how
    // readers take integers shorter than a CK_ULONG.
    CTemplate& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        return Bytes(type, &value, sizeof(value));
    }
    CTemplate& U32(CK_ATTRIBUTE_TYPE type, std::uint32_t value) {
        return Bytes(type, &value, sizeof(value));
    }
    CTemplate& U16(CK_ATTRIBUTE_TYPE type, std::uint16_t value) {
        return Bytes(type, &value, sizeof(value));
    }
    // Booleans are stored as one CK_BBOOL byte holding CK_TRUE or CK_FALSE.
    CTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
        CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
        return Bytes(type, &flag, 1);
    }
    // The text is copied without a terminator; an empty string gives a record of length zero.
    CTemplate& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
        return Bytes(type, text.data(), text.size());
    }
    // Copies the value into a heap vector of its own. That buffer keeps its address when m_values
    // grows or the CTemplate is moved, so the record's pointer stays valid for the template's
    // life.
    CTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        const auto* bytes = static_cast<const std::uint8_t*>(value);
        m_values.push_back(std::make_unique<std::vector<std::uint8_t>>(bytes, bytes + length));
        m_records.push_back({type, m_values.back()->data(), length});
        return *this;
    }
    // Stores the given pointer uncopied, for null pointers, lengths that disagree with the buffer,
    // and records that must point at the caller's own variable.
    CTemplate& Raw(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) {
        m_records.push_back({type, value, length});
        return *this;
    }

    // Any later call that adds a record can invalidate this pointer.
    CK_ATTRIBUTE* Data() { return m_records.data(); }
    CK_ULONG Count() const { return m_records.size(); }

private:
    // One owned heap vector per copied value.
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> m_values;
    std::vector<CK_ATTRIBUTE> m_records;
};

// Reads into a buffer the size of the whole label field and returns as many bytes as the object
// reports, so a label of exactly kObjectLabelSize bytes comes back whole.
std::string LabelOf(const IObject& object) {
    char label[kObjectLabelSize] = {};
    CK_ATTRIBUTE attribute{CKA_LABEL, label, sizeof(label)};
    EXPECT_EQ(object.GetAttributeValue(&attribute, 1), CKR_OK);
    return {label, attribute.ulValueLen};
}

class ObjectTest : public testing::Test {
protected:
    // A data object as the token rebuilds one from the card.
    std::unique_ptr<CTestStorage> StoredData(const std::string& label) {
        // The file identifier 0xEF61 is given as two bytes. Callers' templates refuse CKA_QXFID,
        // while this one is marked TEMPLATE_FROM_TOKEN. CKA_VALUE_LEN 16 is kept as given, apart
        // from the three-byte value.
        auto object = std::make_unique<CTestStorage>();
        CTemplate stored;
        stored.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_MODIFIABLE, false)
            .Text(CKA_LABEL, label)
            .U16(CKA_QXFID, 0xEF61)
            .Text(CKA_VALUE, "\x01\x02\x03")
            .ULong(CKA_VALUE_LEN, 16);
        EXPECT_EQ(object->Create(stored.Data(), stored.Count(), nullptr, TEMPLATE_FROM_TOKEN),
                  CKR_OK);
        return object;
    }

    std::unique_ptr<CTestStorage> SessionData(const std::string& label) {
        // Only the class and label are given, so the object takes the default storage flags and is
        // bound to no card file.
        auto object = std::make_unique<CTestStorage>();
        CTemplate created;
        created.ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, label);
        EXPECT_EQ(object->Create(created.Data(), created.Count(), nullptr, TEMPLATE_FROM_CALLER),
                  CKR_OK);
        return object;
    }

    // Constructed before any object in a test body, so it is alive for every handle an object
    // takes or gives back.
    CFakeTokenMgr m_manager;
};

}  // namespace

TEST_F(ObjectTest, HandlesComeFromTheTokenManagerAndGoBack) {
    auto first = std::make_unique<CTestStorage>();
    auto second = std::make_unique<CTestStorage>();
    // Each object takes a nonzero handle when constructed, distinct from the other live object's,
    // and the manager resolves it back to the object.
    EXPECT_NE(first->GetHandle(), 0u);
    EXPECT_NE(first->GetHandle(), second->GetHandle());
    EXPECT_EQ(m_manager.GetObject(first->GetHandle()), first.get());
    // Destruction gives both handles back, leaving the manager empty.
    first.reset();
    second.reset();
    EXPECT_EQ(m_manager.LiveObjects(), 0u);
}

TEST_F(ObjectTest, DestroyReportsAFailedRemovalAndKeepsTheObject) {
    // Released from its unique_ptr because a successful Destroy deletes the object itself, as the
    // final LiveObjects check shows.
    CTestStorage* object = StoredData("kept").release();
    const CK_OBJECT_HANDLE handle = object->GetHandle();
    // The next removal fails with a card status. The object must stay registered and readable,
    // having tried exactly one removal.
    object->FailRemovalWith(QXR_SW_FILE_NOT_FOUND);
    EXPECT_EQ(object->Destroy(), QXR_SW_FILE_NOT_FOUND) << "card statuses pass through";
    EXPECT_EQ(m_manager.GetObject(handle), object);
    EXPECT_EQ(LabelOf(*object), "kept");
    EXPECT_EQ(object->Removals(), 1);

    // Once removal succeeds, Destroy deletes the object and its handle is gone.
    object->FailRemovalWith(CKR_OK);
    EXPECT_EQ(object->Destroy(), CKR_OK);
    EXPECT_EQ(m_manager.LiveObjects(), 0u);
}

TEST_F(ObjectTest, CopyAppliesTheTemplateToANewObjectOnly) {
    auto source = SessionData("source");
    CTemplate rename;
    // The copy's template renames it and asks for a token object; only the rename takes effect.
    rename.Text(CKA_LABEL, "copy").Bool(CKA_TOKEN, true);
    IObject* copy = nullptr;
    ASSERT_EQ(source->Copy(rename.Data(), rename.Count(), &copy), CKR_OK);
    // The caller owns the copy; the unique_ptr deletes it at the end of the test.
    std::unique_ptr<IObject> owned(copy);
    EXPECT_NE(copy->GetHandle(), source->GetHandle());
    EXPECT_EQ(LabelOf(*copy), "copy");
    EXPECT_EQ(LabelOf(*source), "source");
    // A copy is never stored: it stays in the session whatever its template asks.
    CTemplate sessionData;
    sessionData.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false);
    // A class of CKO_DATA with CKA_TOKEN false is how the test reads the copy's storage flag.
    EXPECT_TRUE(copy->IsMatch(sessionData.Data(), sessionData.Count()));
    // Copying does not touch the source's stored form.
    EXPECT_EQ(source->Removals(), 0);
}

TEST_F(ObjectTest, AFailedCopyLeavesNothingBehind) {
    auto source = SessionData("source");
    CTemplate classChange, twice;
    // A class change and a repeated label are each refused by Copy.
    classChange.Text(CKA_LABEL, "other").ULong(CKA_CLASS, CKO_CERTIFICATE);
    twice.Text(CKA_LABEL, "a").Text(CKA_LABEL, "b");
    for (CTemplate* refused : {&classChange, &twice}) {
        // The sentinel shows that each refused Copy clears the output.
        IObject* copy = reinterpret_cast<IObject*>(1);
        EXPECT_NE(source->Copy(refused->Data(), refused->Count(), &copy), CKR_OK);
        EXPECT_EQ(copy, nullptr);
    }
    // Only the source is registered: neither refused copy left an object behind.
    EXPECT_EQ(m_manager.LiveObjects(), 1u);
    EXPECT_EQ(LabelOf(*source), "source");

    // With no handle left, Copy fails before any object exists and reports CKR_HOST_MEMORY.
    m_manager.RunOutOfHandles();
    IObject* copy = reinterpret_cast<IObject*>(1);
    EXPECT_EQ(source->Copy(nullptr, 0, &copy), CKR_HOST_MEMORY) << "a copy needs a handle";
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(source->Copy(nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    CBareObject bare;
    // The bare base class does not implement Copy.
    EXPECT_EQ(bare.Copy(nullptr, 0, &copy), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ObjectTest, GetAttributeValueFillsWhatItCanAndReportsTheFirstFailure) {
    auto object = StoredData("label");
    char shortLabel[4] = {};
    CK_BBOOL token = CK_FALSE;
    CK_ULONG valueLength = 0;
    std::uint8_t subject[8] = {};
    // The records mix five outcomes: a length query, a buffer that is too small, an unknown type,
    // and two that are filled. Every record is processed. The return value is the first failure in
    // order, CKR_BUFFER_TOO_SMALL from the label, which comes ahead of the subject's type error.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, nullptr, 0},
        {CKA_LABEL, shortLabel, sizeof(shortLabel)},
        {CKA_SUBJECT, subject, sizeof(subject)},
        {CKA_TOKEN, &token, sizeof(token)},
        {CKA_VALUE_LEN, &valueLength, sizeof(valueLength)},
    };
    EXPECT_EQ(object->GetAttributeValue(attributes, 5), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(attributes[0].ulValueLen, sizeof(CK_ULONG)) << "a null pValue asks for the length";
    // A failed record reports CK_UNAVAILABLE_INFORMATION as its length. Here the 4-byte buffer
    // cannot hold the 5-byte label, and CKA_SUBJECT is not an attribute of this object.
    EXPECT_EQ(attributes[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(attributes[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(attributes[3].ulValueLen, 1u);
    EXPECT_EQ(token, CK_TRUE);
    // The stored CKA_VALUE_LEN of 16 comes back as a full CK_ULONG.
    EXPECT_EQ(attributes[4].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(valueLength, 16u);

    std::uint32_t narrow = 0;
    // The unknown type now comes first, so it is the error reported. The class still fails because
    // its 4-byte buffer is shorter than a CK_ULONG.
    CK_ATTRIBUTE unknownFirst[] = {{CKA_SUBJECT, nullptr, 0}, {CKA_CLASS, &narrow, 4}};
    EXPECT_EQ(object->GetAttributeValue(unknownFirst, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(unknownFirst[1].ulValueLen, CK_UNAVAILABLE_INFORMATION)
        << "integers come back as whole CK_ULONGs";

    CK_ULONG objectClass = 0;
    CK_ATTRIBUTE exact{CKA_CLASS, &objectClass, sizeof(objectClass)};
    EXPECT_EQ(object->GetAttributeValue(&exact, 1), CKR_OK);
    EXPECT_EQ(objectClass, CKO_DATA);
    // A null array and a zero count are both refused.
    EXPECT_EQ(object->GetAttributeValue(nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(object->GetAttributeValue(&exact, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjectTest, ValidationByClassOperationAndAttribute) {
    // The enumerators index the objects array below, so their order must match it.
    enum Which { Bare, Storage, Fixed };
    struct Case {
        Which object;
        int code;
        CK_ATTRIBUTE_TYPE type;
        CK_RV expected;
    };
    // On a storage object, SET refuses the class and the storage flags, while CREATE, GENERATE and
    // COPY accept the flags. MODIFY refuses CKA_TOKEN and CKA_MODIFIABLE with
    // CKR_TEMPLATE_INCONSISTENT. The bare object knows only CKA_CLASS. Codes 0 and 6 are refused
    // as bad arguments.
    const Case cases[] = {
        {Bare, SAFE_OBJ_ATTR_SET, CKA_CLASS, CKR_ATTRIBUTE_READ_ONLY},
        {Bare, SAFE_OBJ_ATTR_COPY, CKA_CLASS, CKR_ATTRIBUTE_READ_ONLY},
        {Bare, SAFE_OBJ_ATTR_CREATE, CKA_CLASS, CKR_OK},
        {Bare, SAFE_OBJ_ATTR_GENERATE, CKA_CLASS, CKR_OK},
        {Bare, SAFE_OBJ_ATTR_MODIFY, CKA_CLASS, CKR_OK},
        {Bare, SAFE_OBJ_ATTR_CREATE, CKA_TOKEN, CKR_ATTRIBUTE_TYPE_INVALID},
        {Bare, SAFE_OBJ_ATTR_SET, CKA_LABEL, CKR_ATTRIBUTE_TYPE_INVALID},
        {Bare, 0, CKA_CLASS, CKR_ARGUMENTS_BAD},
        {Bare, 6, CKA_CLASS, CKR_ARGUMENTS_BAD},
        {Storage, SAFE_OBJ_ATTR_SET, CKA_TOKEN, CKR_ATTRIBUTE_READ_ONLY},
        {Storage, SAFE_OBJ_ATTR_SET, CKA_PRIVATE, CKR_ATTRIBUTE_READ_ONLY},
        {Storage, SAFE_OBJ_ATTR_SET, CKA_MODIFIABLE, CKR_ATTRIBUTE_READ_ONLY},
        {Storage, SAFE_OBJ_ATTR_SET, CKA_LABEL, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_SET, CKA_QXFID, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_SET, CKA_CLASS, CKR_ATTRIBUTE_READ_ONLY},
        {Storage, SAFE_OBJ_ATTR_CREATE, CKA_TOKEN, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_CREATE, CKA_MODIFIABLE, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_GENERATE, CKA_PRIVATE, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_GENERATE, CKA_LABEL, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_COPY, CKA_TOKEN, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_COPY, CKA_CLASS, CKR_ATTRIBUTE_READ_ONLY},
        {Storage, SAFE_OBJ_ATTR_MODIFY, CKA_TOKEN, CKR_TEMPLATE_INCONSISTENT},
        {Storage, SAFE_OBJ_ATTR_MODIFY, CKA_MODIFIABLE, CKR_TEMPLATE_INCONSISTENT},
        {Storage, SAFE_OBJ_ATTR_MODIFY, CKA_LABEL, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_MODIFY, CKA_CLASS, CKR_OK},
        {Storage, SAFE_OBJ_ATTR_CREATE, CKA_SUBJECT, CKR_ATTRIBUTE_TYPE_INVALID},
        {Storage, SAFE_OBJ_ATTR_SET, CKA_SUBJECT, CKR_ATTRIBUTE_TYPE_INVALID},
        {Fixed, SAFE_OBJ_ATTR_MODIFY, CKA_LABEL, CKR_ATTRIBUTE_READ_ONLY},
        {Fixed, SAFE_OBJ_ATTR_SET, CKA_LABEL, CKR_OK},
    };
    CBareObject bare;
    CTestStorage storage, fixed;
    // fixed differs from storage only by these flags: MODIFY of its label is read-only, while SET
    // still succeeds.
    fixed.SetFlags(CK_FALSE, CK_FALSE);
    const QXK310::CObject* objects[] = {&bare, &storage, &fixed};
    for (const Case& c : cases) {
        // The attribute carries no value, so validation is decided by operation and type alone.
        CK_ATTRIBUTE attribute{c.type, nullptr, 0};
        EXPECT_EQ(objects[c.object]->IsValidateAttribute(static_cast<ObjectAttrOperation>(c.code),
                                                         &attribute, 1),
                  c.expected)
            << "object " << c.object << " code " << c.code << " type 0x" << std::hex << c.type;
    }
}

TEST_F(ObjectTest, MatchingIsExact) {
    auto object = StoredData("key2");
    // Nine bytes whose first holds CKO_DATA. It serves as an overlong class, and with length zero
    // as an empty boolean behind a non-null pointer.
    std::uint8_t nine[9] = {CKO_DATA};
    struct Case {
        const char* name;
        CTemplate search;
        bool matches;
    };
    // The CTemplates are moved into the array and their value buffers stay put, so the records'
    // pointers remain valid. A prefix or extension of a label or value does not match. Integers of
    // 2, 4 or 8 bytes match by number. A null pointer, a zero-length boolean, a 9-byte integer and
    // an unknown attribute do not match.
    Case cases[] = {
        {"empty template", CTemplate(), true},
        {"same label", std::move(CTemplate().Text(CKA_LABEL, "key2")), true},
        {"prefix of the label", std::move(CTemplate().Text(CKA_LABEL, "key")), false},
        {"longer label", std::move(CTemplate().Text(CKA_LABEL, "key22")), false},
        {"empty label", std::move(CTemplate().Text(CKA_LABEL, "")), false},
        {"null label", std::move(CTemplate().Raw(CKA_LABEL, nullptr, 4)), false},
        {"8-byte class", std::move(CTemplate().ULong(CKA_CLASS, CKO_DATA)), true},
        {"4-byte class", std::move(CTemplate().U32(CKA_CLASS, CKO_DATA)), true},
        {"other class", std::move(CTemplate().U32(CKA_CLASS, CKO_CERTIFICATE)), false},
        {"9-byte class", std::move(CTemplate().Raw(CKA_CLASS, nine, 9)), false},
        {"null class", std::move(CTemplate().Raw(CKA_CLASS, nullptr, 8)), false},
        {"token", std::move(CTemplate().Bool(CKA_TOKEN, true)), true},
        {"session", std::move(CTemplate().Bool(CKA_TOKEN, false)), false},
        {"empty boolean", std::move(CTemplate().Raw(CKA_TOKEN, nine, 0)), false},
        {"not modifiable", std::move(CTemplate().Bool(CKA_MODIFIABLE, false)), true},
        {"2-byte file", std::move(CTemplate().U16(CKA_QXFID, 0xEF61)), true},
        {"4-byte file", std::move(CTemplate().U32(CKA_QXFID, 0xEF61)), true},
        {"other file", std::move(CTemplate().U16(CKA_QXFID, 0xEF62)), false},
        {"same value", std::move(CTemplate().Text(CKA_VALUE, "\x01\x02\x03")), true},
        {"prefix of the value", std::move(CTemplate().Text(CKA_VALUE, "\x01\x02")), false},
        {"longer value", std::move(CTemplate().Text(CKA_VALUE, "\x01\x02\x03\x04")), false},
        {"4-byte integer", std::move(CTemplate().U32(CKA_VALUE_LEN, 16)), true},
        {"unknown attribute", std::move(CTemplate().Text(CKA_SUBJECT, "")), false},
        {"second attribute differs",
         std::move(CTemplate().Text(CKA_LABEL, "key2").Bool(CKA_PRIVATE, true)), false},
    };
    for (Case& c : cases)
        EXPECT_EQ(object->IsMatch(c.search.Data(), c.search.Count()), c.matches) << c.name;
    // A null template with a nonzero count is no match.
    EXPECT_FALSE(object->IsMatch(nullptr, 1));

    // An empty label is no match for "key2" but does match an object whose label is empty.
    auto unlabelled = SessionData("");
    CTemplate emptyLabel;
    emptyLabel.Text(CKA_LABEL, "");
    EXPECT_TRUE(unlabelled->IsMatch(emptyLabel.Data(), emptyLabel.Count()));
}

TEST_F(ObjectTest, DuplicateAttributesAreRefusedByEveryTemplateOperation) {
    auto object = SessionData("label");
    CTemplate twice;
    twice.ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "a").Text(CKA_LABEL, "b");
    CTestStorage fresh;
    EXPECT_EQ(fresh.Create(twice.Data(), twice.Count(), nullptr, TEMPLATE_FROM_CALLER),
              CKR_TEMPLATE_INCONSISTENT);
    // Starting one record in passes only the two labels. The refusal applies neither, so the label
    // stays as created.
    EXPECT_EQ(object->SetAttributeValue(twice.Data() + 1, 2), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(LabelOf(*object), "label");
}

TEST_F(ObjectTest, SetAttributeValueKeepsClassAndStorageFixed) {
    auto object = SessionData("label");
    CTemplate classChange, tokenChange, rename;
    // Even the class the object already has is read-only to SetAttributeValue.
    classChange.ULong(CKA_CLASS, CKO_DATA);
    tokenChange.Bool(CKA_TOKEN, true);
    rename.Text(CKA_LABEL, "renamed");
    EXPECT_EQ(object->SetAttributeValue(classChange.Data(), 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(object->SetAttributeValue(tokenChange.Data(), 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(object->SetAttributeValue(rename.Data(), 1), CKR_OK);
    EXPECT_EQ(LabelOf(*object), "renamed");

    CTestStorage classless;
    // A caller's template without CKA_CLASS is incomplete.
    EXPECT_EQ(classless.Create(rename.Data(), 1, nullptr, TEMPLATE_FROM_CALLER),
              CKR_TEMPLATE_INCOMPLETE);
    auto fixed = StoredData("fixed");
    // The stored data object was created unmodifiable, so Modify refuses the rename.
    EXPECT_EQ(fixed->Modify(rename.Data(), 1), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(ObjectTest, BooleansAreStoredAsTrueOrFalse) {
    // A CK_BBOOL of 2 is neither CK_TRUE nor CK_FALSE. It is kept as CK_TRUE, both when read back
    // and when matched.
    CK_BBOOL two = 2;
    CTemplate create;
    create.ULong(CKA_CLASS, CKO_DATA).Raw(CKA_PRIVATE, &two, 1);
    CTestStorage object;
    ASSERT_EQ(object.Create(create.Data(), create.Count(), nullptr, TEMPLATE_FROM_CALLER), CKR_OK);
    CK_BBOOL read = 0;
    CK_ATTRIBUTE readBack{CKA_PRIVATE, &read, 1};
    ASSERT_EQ(object.GetAttributeValue(&readBack, 1), CKR_OK);
    EXPECT_EQ(read, CK_TRUE);
    CTemplate search;
    search.Bool(CKA_PRIVATE, true);
    EXPECT_TRUE(object.IsMatch(search.Data(), search.Count()));
}

TEST_F(ObjectTest, LabelsHoldUpToTheirFieldAndAnEmptyOneClearsIt) {
    auto object = SessionData("label");
    // Exactly kObjectLabelSize bytes fit. One more is refused and leaves the previous label in
    // place.
    const std::string longest(kObjectLabelSize, 'L');
    CTemplate fits, tooLong, empty;
    fits.Text(CKA_LABEL, longest);
    tooLong.Text(CKA_LABEL, longest + "L");
    // A null pointer with length zero clears the label.
    empty.Raw(CKA_LABEL, nullptr, 0);
    ASSERT_EQ(object->SetAttributeValue(fits.Data(), 1), CKR_OK);
    EXPECT_EQ(LabelOf(*object), longest);
    EXPECT_EQ(object->SetAttributeValue(tooLong.Data(), 1), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(LabelOf(*object), longest);
    ASSERT_EQ(object->SetAttributeValue(empty.Data(), 1), CKR_OK);
    EXPECT_EQ(LabelOf(*object), "");
}

// Callers once could name the card file behind an object, and with it what Destroy
// deletes and which key a key object uses.
TEST_F(ObjectTest, CardFileAttributesAreRefusedInEveryCallersTemplate) {
    // Each vendor attribute, when carried in a caller's template, is refused as read-only by
    // Create, Generate, SetAttributeValue, Modify and Copy.
    for (CK_ATTRIBUTE_TYPE vendor : {CKA_QXFID, CKA_QXALGID}) {
        auto object = SessionData("label");
        CTemplate change;
        change.Text(CKA_LABEL, "changed").U16(vendor, 0x2F11);
        CTemplate create;
        create.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, "changed").U16(vendor, 0x2F11);

        CTestStorage created, generated;
        EXPECT_EQ(created.Create(create.Data(), create.Count(), nullptr, TEMPLATE_FROM_CALLER),
                  CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(generated.Generate(create.Data(), create.Count(), TEMPLATE_FROM_CALLER),
                  CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(object->SetAttributeValue(change.Data(), change.Count()),
                  CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(object->Modify(change.Data(), change.Count()), CKR_ATTRIBUTE_READ_ONLY);
        IObject* copy = reinterpret_cast<IObject*>(1);
        EXPECT_EQ(object->Copy(change.Data(), change.Count(), &copy), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(copy, nullptr);

        // The refused templates left every object as it was: the two fresh objects have no label,
        // and the session object keeps its own.
        EXPECT_EQ(LabelOf(created), "") << "nothing applied";
        EXPECT_EQ(LabelOf(generated), "");
        EXPECT_EQ(LabelOf(*object), "label");
        // Three objects are live: the session object and the two fresh ones, since the refused
        // Copy registered none. Each pass's objects are destroyed at its end, so both passes see
        // the same count.
        EXPECT_EQ(m_manager.LiveObjects(), 3u);
    }
}

TEST_F(ObjectTest, TheTokenBindsObjectsToFilesOfTheirClassOnly) {
    struct Case {
        CK_OBJECT_CLASS objectClass;
        CK_ULONG fileId;
        bool accepted;
    };
    // Each class accepts file identifiers only in its own ranges, and the rows probe both ends of
    // each. For example, private keys accept 0x2F11 and 0x2F24 but not 0x2F25, and the secret key
    // row is refused.
    const Case cases[] = {
        {CKO_DATA, 0xEF61, true},
        {CKO_DATA, 0xEF74, true},
        {CKO_DATA, 0xEF75, false},
        {CKO_DATA, 1, true},
        {CKO_DATA, 10, true},
        {CKO_DATA, 11, false},
        {CKO_DATA, 0, false},
        {CKO_DATA, 0x2F51, false},
        {CKO_CERTIFICATE, 0x2F51, true},
        {CKO_CERTIFICATE, 0x2F64, true},
        {CKO_CERTIFICATE, 0x2F65, false},
        {CKO_CERTIFICATE, 0x2F71, true},
        {CKO_CERTIFICATE, 0x2F7A, true},
        {CKO_CERTIFICATE, 0x2F7B, false},
        {CKO_PUBLIC_KEY, 0x2F31, true},
        {CKO_PUBLIC_KEY, 0x2F44, true},
        {CKO_PUBLIC_KEY, 0x2F45, false},
        {CKO_PUBLIC_KEY, 0x2F11, false},
        {CKO_PRIVATE_KEY, 0x2F11, true},
        {CKO_PRIVATE_KEY, 0x2F24, true},
        {CKO_PRIVATE_KEY, 0x2F25, false},
        {CKO_PRIVATE_KEY, 0x2F31, false},
        {CKO_PRIVATE_KEY, 0x12F11, false},
        {CKO_SECRET_KEY, 0x2F11, false},
    };
    for (const Case& c : cases) {
        CTemplate bind;
        // The file identifier is given as a full CK_ULONG in a token template, the only kind that
        // may carry it.
        bind.ULong(CKA_CLASS, c.objectClass).Bool(CKA_TOKEN, true).ULong(CKA_QXFID, c.fileId);
        CTestStorage object;
        const CK_RV expected = c.accepted ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
        EXPECT_EQ(object.Create(bind.Data(), bind.Count(), nullptr, TEMPLATE_FROM_TOKEN), expected)
            << "class " << c.objectClass << " file 0x" << std::hex << c.fileId;
        // IsFID takes 16 bits, so 0x12F11 becomes 0x2F11. It still answers false because the
        // refused create left the object unbound.
        EXPECT_EQ(object.IsFID(static_cast<std::uint16_t>(c.fileId)), c.accepted);
    }

    // A generated half from the token carries a 2-byte file identifier and a 1-byte CKA_QXALGID,
    // and both read back as given.
    CTemplate generatedHalf;
    generatedHalf.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Bool(CKA_TOKEN, true)
        .U16(CKA_QXFID, 0x2F13)
        .Bytes(CKA_QXALGID, "\xA2", 1);
    CTestStorage half;
    ASSERT_EQ(half.Generate(generatedHalf.Data(), generatedHalf.Count(), TEMPLATE_FROM_TOKEN),
              CKR_OK);
    std::uint16_t fileId = 0;
    std::uint8_t algorithm = 0;
    CK_ATTRIBUTE readBack[] = {{CKA_QXFID, &fileId, 2}, {CKA_QXALGID, &algorithm, 1}};
    ASSERT_EQ(half.GetAttributeValue(readBack, 2), CKR_OK);
    EXPECT_EQ(fileId, 0x2F13);
    EXPECT_EQ(algorithm, 0xA2);
}

TEST_F(ObjectTest, IsFIDNamesBoundTokenObjectsOnly) {
    auto stored = StoredData("stored");
    EXPECT_TRUE(stored->IsFID(0xEF61));
    EXPECT_FALSE(stored->IsFID(0xEF62));
    // A session object answers false even for identifier 0.
    EXPECT_FALSE(SessionData("session")->IsFID(0));
    // After SetFlags(CK_FALSE, CK_FALSE), the same object no longer names its file.
    stored->SetFlags(CK_FALSE, CK_FALSE);
    EXPECT_FALSE(stored->IsFID(0xEF61)) << "a session object is on no card";
}

// Key types 0x201 and 0x202 reach the classes as the SSF33 key type they stand for, while
// the caller's array keeps what the caller wrote.
TEST_F(ObjectTest, KeyTypeAliasesAreReplacedInTheWorkingCopy) {
    CK_ULONG alias = 0x202;
    CTemplate create;
    // Raw puts the caller's variable itself in the record, so both its value and the record's
    // pointer can be checked after Create.
    create.ULong(CKA_CLASS, CKO_SECRET_KEY).Raw(CKA_KEY_TYPE, &alias, sizeof(alias));
    CTestStorage object;
    ASSERT_EQ(object.Create(create.Data(), create.Count(), nullptr, TEMPLATE_FROM_CALLER), CKR_OK);
    EXPECT_EQ(object.KeyType(), CKK_SSF33);
    EXPECT_EQ(alias, 0x202u);
    EXPECT_EQ(create.Data()[1].pValue, &alias);
}

TEST_F(ObjectTest, TheBaseHasNoKeyNoSizeAndNoClone) {
    CBareObject bare;
    IKey* key = nullptr;
    bool release = true;
    CK_ULONG size = 0;
    QXK310::CObject* clone = nullptr;
    EXPECT_EQ(bare.GetKey(&key, &release), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(bare.GetObjectSize(&size), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(bare.Clone(&clone), CKR_FUNCTION_NOT_SUPPORTED);
    // Destroy deletes the new object, so only the local bare object remains registered.
    EXPECT_EQ((new CBareObject)->Destroy(), CKR_OK) << "without a stored copy it only deletes";
    EXPECT_EQ(m_manager.LiveObjects(), 1u);
}
