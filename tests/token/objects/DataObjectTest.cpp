// Data objects of a token on the virtual key: the data-object files and their directory,
// container objects, and what a set or a destruction leaves on the card.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/SecurePool.h"
#include "token/CardObjectFixture.h"
#include "token/container/IContainer.h"
#include "token/objects/DataObjectCard.h"

namespace {

// Helpers to create data objects and to look at the directory file, object files and container
// records they leave on the card.
class DataObjectTest : public CardObjectFixture {
protected:
    // With token false the object is a session object that never reaches the card.
    static CObjectTemplate DataTemplate(const std::string& label, const Bytes& value,
                                        bool token = true) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, token)
            .Text(CKA_LABEL, label)
            .Bytes(CKA_VALUE, value);
        return attributes;
    }

    // A creation failure is recorded with its label, and the possibly null object is still
    // returned.
    ObjectPtr StoredData(const std::string& label, const Bytes& value = {1, 2, 3}) {
        CObjectTemplate attributes = DataTemplate(label, value);
        CK_RV rv = CKR_OK;
        ObjectPtr object = Create(attributes, &rv);
        EXPECT_EQ(rv, CKR_OK) << label;
        return object;
    }

    // One byte per data-object slot, 1 in use and 0 free as the tests show; only the first
    // kDataObjectCount bytes of the file are compared.
    Bytes Directory() const {
        const Bytes content = CardContent(FID_DATA_DIRECTORY);
        return Bytes(content.begin(), content.begin() + kDataObjectCount);
    }

    // The object file as the token's reader finds it.
    DataObjectContent ReadBack(std::uint16_t fileId) {
        DataObjectContent content;
        EXPECT_EQ(ReadDataObjectFile(m_pToken->GetIDevice(), fileId, &content), QXR_OK);
        return content;
    }

    // A container record in use, as a container creation leaves it.
    void AddContainerRecord(std::uint32_t index, const char* name) {
        // Value-initialised, so the unused part of the name field stays zero.
        ContainerInfoRecord record{};
        std::memcpy(record.name, name, strnlen(name, sizeof record.name));
        record.status = CONTAINER_IN_USE;
        record.type = CONTAINER_TYPE_RSA;
        ASSERT_EQ(m_pToken->WriteContainerInfoFile(&record, index, 1), QXR_OK);
    }
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes all the room the secure pool has, and gives it back when it goes.
class CFullSecurePool {
public:
    // Sizes run from largest to smallest, each allocated until refused, so smaller remainders are
    // taken too.
    CFullSecurePool() {
        for (std::size_t size : {16 * 1024 + 1, 16 * 1024, 4 * 1024, 1024, 256, 64, 16})
            while (void* data = SecurePoolAllocate(size)) m_taken.emplace_back(data, size);
    }
    ~CFullSecurePool() {
        // Each block goes back with the size it was taken at.
        for (const auto& [data, size] : m_taken) SecurePoolFree(data, size);
    }
    // Not copyable, so each block is freed exactly once.
    CFullSecurePool(const CFullSecurePool&) = delete;
    CFullSecurePool& operator=(const CFullSecurePool&) = delete;

private:
    std::vector<std::pair<void*, std::size_t>> m_taken;
};

}  // namespace

// The pool's bound is for secrets: a public object is made and read back with no room left
// there, a private one is refused.
TEST_F(DataObjectTest, AFullSecurePoolRefusesOnlyPrivateValues) {
    // Both templates make session objects, so the card plays no part and only the pool decides.
    const Bytes value(300, 0x5A);
    CObjectTemplate publicData = DataTemplate("Public", value, false);
    CObjectTemplate privateData = DataTemplate("Private", value, false);
    privateData.Bool(CKA_PRIVATE, true);
    // The pool is filled after the templates are built and before either creation.
    CFullSecurePool full;
    CK_RV rv = CKR_OK;
    ObjectPtr made = Create(publicData, &rv);
    ASSERT_EQ(rv, CKR_OK);
    Bytes read(value.size());
    CK_ATTRIBUTE attribute{CKA_VALUE, read.data(), read.size()};
    ASSERT_EQ(made->GetAttributeValue(&attribute, 1), CKR_OK);
    EXPECT_EQ(read, value);
    EXPECT_EQ(Create(privateData, &rv), nullptr);
    // Only the private value needs the pool, and it reports CKR_HOST_MEMORY.
    EXPECT_EQ(rv, CKR_HOST_MEMORY);
}

TEST_F(DataObjectTest, ATokenObjectIsWrittenToTheFirstFreeFile) {
    CObjectTemplate attributes = DataTemplate("L", {1, 2, 3});
    // Compared with the file test's layout, only the private byte (0) and the modifiable byte (1)
    // differ.
    attributes.Bool(CKA_PRIVATE, false).Bool(CKA_MODIFIABLE, true);
    ObjectPtr object = Create(attributes);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(FileIdOf(*object), 0xEF61);
    const Bytes expected = {0x01, 0x00, 0x18, 0x01, 0x00, 0x01, 0x4C, 0x02, 0x00,
                            0x00, 0x05, 0x00, 0x01, 0x00, 0x06, 0x00, 0x01, 0x01,
                            0x03, 0x00, 0x00, 0x04, 0x00, 0x03, 0x01, 0x02, 0x03};
    const Bytes file = CardContent(0xEF61);
    // 27 content bytes + 16 = 43; the same spare room appears where a file is made again below.
    ASSERT_EQ(file.size(), 43u) << "16 bytes more than the content";
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 27), expected);
    EXPECT_EQ(Directory()[0], 1);

    ObjectPtr second = StoredData("second");
    EXPECT_EQ(FileIdOf(*second), 0xEF62);
    EXPECT_EQ(ReadBack(0xEF62).label, Text("second"));
    CK_ULONG size = 0;
    EXPECT_EQ(second->GetObjectSize(&size), CKR_OK);
    // Only the 3 value bytes count, not the 6-byte label or the file.
    EXPECT_EQ(size, 3u);
}

TEST_F(DataObjectTest, TheTwentyFirstObjectIsRefusedAndNothingWritten) {
    std::vector<ObjectPtr> objects;
    // Twenty objects fill every slot of the directory.
    for (int i = 0; i < 20; ++i) objects.push_back(StoredData("object " + std::to_string(i)));
    EXPECT_EQ(Directory(), Bytes(20, 1));
    const Bytes before = CardContent(FID_DATA_DIRECTORY);
    // Counts the application's files, to show the refused object made none.
    const std::size_t files = m_card->State().mf->Child(kAppId)->Children().size();

    CObjectTemplate attributes = DataTemplate("one too many", {9});
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Create(attributes, &rv), nullptr);
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
    EXPECT_EQ(CardContent(FID_DATA_DIRECTORY), before);
    EXPECT_EQ(m_card->State().mf->Child(kAppId)->Children().size(), files);
}

TEST_F(DataObjectTest, ValuesBeyondTheLimitsAreRefusedBeforeTheCard) {
    struct Case {
        const char* name;
        CObjectTemplate attributes;
    };
    // Each field in the third case is within its own limit, but 3 label + 32767 value + 32767
    // application + 23 = 65560 exceeds 65512.
    Case cases[] = {
        {"label over 260", DataTemplate(std::string(261, 'L'), {1})},
        {"value over 32767", DataTemplate("big", Bytes(32768, 1))},
        {"content over 65512", DataTemplate("sum", Bytes(32767, 1))},
    };
    // DataTemplate sets no application, so it is added here.
    cases[2].attributes.Bytes(CKA_APPLICATION, Bytes(32767, 2));
    for (Case& c : cases) {
        CK_RV rv = CKR_OK;
        EXPECT_EQ(Create(c.attributes, &rv), nullptr) << c.name;
        EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID) << c.name;
        // Refused before the card: every slot stays free and the first file is never made.
        EXPECT_EQ(Directory(), Bytes(20, 0)) << c.name;
        EXPECT_EQ(CardFile(0xEF61), nullptr) << c.name;
    }
}

TEST_F(DataObjectTest, SessionObjectsAreNeverWritten) {
    // A session object labelled "CONTAINER" still touches neither directory nor files.
    for (const char* label : {"session", "CONTAINER"}) {
        CObjectTemplate attributes = DataTemplate(label, Text("abc"), false);
        ObjectPtr object = Create(attributes);
        ASSERT_NE(object, nullptr) << label;
        // File id 0 means the object is bound to no file.
        EXPECT_EQ(FileIdOf(*object), 0) << label;
        CObjectTemplate relabel;
        relabel.Text(CKA_LABEL, "new");
        EXPECT_EQ(object->SetAttributeValue(relabel.Data(), relabel.Count()), CKR_OK);
        EXPECT_EQ(Destroy(&object), CKR_OK);
    }
    EXPECT_EQ(Directory(), Bytes(20, 0));
    EXPECT_EQ(CardFile(0xEF61), nullptr);
    // The manager holds no object once each one is destroyed.
    EXPECT_EQ(m_manager.LiveObjects(), 0u);
}

TEST_F(DataObjectTest, DestroyClearsTheDirectoryByteThenDeletesTheFile) {
    ObjectPtr first = StoredData("first");
    ObjectPtr second = StoredData("second");
    // Destroying the first clears only slot 0 and deletes 0xEF61, while slot 1 stays in use.
    EXPECT_EQ(Destroy(&first), CKR_OK);
    EXPECT_EQ(Directory()[0], 0);
    EXPECT_EQ(Directory()[1], 1);
    EXPECT_EQ(CardFile(0xEF61), nullptr);
    // Creation takes the first free slot, so 0xEF61 is reused.
    ObjectPtr again = StoredData("again");
    EXPECT_EQ(FileIdOf(*again), 0xEF61) << "the freed file is used again";
    EXPECT_EQ(ReadBack(0xEF61).label, Text("again"));
}

TEST_F(DataObjectTest, AFileLeftBehindIsReplacedAtTheNextWrite) {
    ObjectPtr first = StoredData("first", Bytes(40, 7));
    // A removal that cleared the byte but could not delete the file.
    const Bytes zero = {0};
    // Clears slot 0 directly, leaving 0xEF61 on the card with its 40-byte value.
    ASSERT_EQ(m_pToken->GetIDevice()->WriteFile(FID_DATA_DIRECTORY, 0, zero.data(), 1,
                                                FILE_TRANSFER_PLAIN),
              QXR_OK);
    ObjectPtr replacing = StoredData("replacing", {5});
    EXPECT_EQ(FileIdOf(*replacing), 0xEF61);
    // 23 + 9 label bytes + 1 value byte + 16 spare = 49, not the old file's 23 + 5 + 40 + 16 = 84.
    EXPECT_EQ(CardContent(0xEF61).size(), 23u + 9 + 1 + 16) << "made again at its new size";
    EXPECT_EQ(ReadBack(0xEF61).value, Bytes{5});
}

TEST_F(DataObjectTest, AFailedDestroyKeepsObjectAndFile) {
    ObjectPtr object = StoredData("kept");
    // Makes selecting the directory fail, and the device status comes back as is from Destroy.
    m_pDevice->FailSelectOf(FID_DATA_DIRECTORY);
    EXPECT_EQ(Destroy(&object), QXR_SW_FILE_NOT_FOUND);
    ASSERT_NE(object, nullptr);
    m_pDevice->FailSelectOf(std::nullopt);
    EXPECT_EQ(Directory()[0], 1);
    EXPECT_EQ(ReadBack(0xEF61).label, Text("kept"));
    // With the failure cleared, the same object destroys normally.
    EXPECT_EQ(Destroy(&object), CKR_OK);
}

TEST_F(DataObjectTest, SettingAStoredObjectWritesANewCopyAndRemovesTheOld) {
    // Slots 0 and 1 are in use, so the new copy goes to the first free file, 0xEF63. Only then is
    // slot 0 cleared and 0xEF61 deleted.
    ObjectPtr object = StoredData("before", Text("old value"));
    ObjectPtr other = StoredData("other");
    // No change stamp exists before the set, so one afterwards comes from it.
    ASSERT_FALSE(ChangeStamp());
    CObjectTemplate change;
    change.Text(CKA_LABEL, "after").Text(CKA_VALUE, "new value");
    ASSERT_EQ(object->SetAttributeValue(change.Data(), change.Count()), CKR_OK);
    EXPECT_EQ(FileIdOf(*object), 0xEF63);
    EXPECT_EQ(Directory()[0], 0);
    EXPECT_EQ(CardFile(0xEF61), nullptr);
    const DataObjectContent stored = ReadBack(0xEF63);
    EXPECT_EQ(stored.label, Text("after"));
    EXPECT_EQ(stored.value, Text("new value"));
    EXPECT_EQ(Attribute(*object, CKA_VALUE), Text("new value"));
    EXPECT_TRUE(ChangeStamp()) << "other processes learn of the change";
}

TEST_F(DataObjectTest, AFailedSetChangesNeitherObjectNorCard) {
    std::vector<ObjectPtr> objects;
    // With all twenty slots taken, there is nowhere for a new copy; label, file, content and
    // directory must all stay as they were.
    for (int i = 0; i < 20; ++i) objects.push_back(StoredData("object " + std::to_string(i)));
    const Bytes before = CardContent(0xEF61);
    CObjectTemplate change;
    change.Text(CKA_LABEL, "no room for the new copy");
    EXPECT_EQ(objects[0]->SetAttributeValue(change.Data(), change.Count()), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Attribute(*objects[0], CKA_LABEL), Text("object 0"));
    EXPECT_EQ(FileIdOf(*objects[0]), 0xEF61);
    EXPECT_EQ(CardContent(0xEF61), before);
    EXPECT_EQ(Directory(), Bytes(20, 1));

    CObjectTemplate tooLong;
    // A 32768-byte value is over the limit, and the object keeps StoredData's default value.
    tooLong.Bytes(CKA_VALUE, Bytes(32768, 1));
    EXPECT_EQ(objects[1]->SetAttributeValue(tooLong.Data(), tooLong.Count()),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Attribute(*objects[1], CKA_VALUE), (Bytes{1, 2, 3}));
}

TEST_F(DataObjectTest, AnObjectThatIsNotModifiableRefusesToBeSet) {
    CObjectTemplate attributes = DataTemplate("fixed", {1});
    // The flag is stored as byte 0 in the file, and any later set, here of CKA_APPLICATION, is
    // refused as read-only.
    attributes.Bool(CKA_MODIFIABLE, false);
    ObjectPtr object = Create(attributes);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(ReadBack(0xEF61).bModifiable, 0);
    CObjectTemplate change;
    change.Text(CKA_APPLICATION, "app");
    EXPECT_EQ(object->SetAttributeValue(change.Data(), change.Count()), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(FileIdOf(*object), 0xEF61);
}

TEST_F(DataObjectTest, RelabelledAsAContainerItStillRemovesOnlyItsFile) {
    // Container X's record exists before an ordinary object is relabelled "CONTAINER" with value
    // "X"; its destruction must clear only its own slot and file.
    ASSERT_NO_FATAL_FAILURE(AddContainerRecord(0, "X"));
    ObjectPtr object = StoredData("plain", Text("Y"));
    CObjectTemplate change;
    change.Text(CKA_LABEL, "CONTAINER").Text(CKA_VALUE, "X");
    ASSERT_EQ(object->SetAttributeValue(change.Data(), change.Count()), CKR_OK);
    EXPECT_EQ(ReadBack(FileIdOf(*object)).label, Text("CONTAINER"));
    EXPECT_EQ(Destroy(&object), CKR_OK);
    EXPECT_EQ(Directory(), Bytes(20, 0));
    ContainerInfoRecord record{};
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(&record, 0, 1), QXR_OK);
    EXPECT_EQ(record.status, CONTAINER_IN_USE) << "container X survives";
    EXPECT_STREQ(record.name, "X");
}

TEST_F(DataObjectTest, ACopyIsBoundToNoFile) {
    // The copy has file id 0, so destroying it leaves the source's slot and file.
    ObjectPtr source = StoredData("source");
    CObjectTemplate rename;
    rename.Text(CKA_LABEL, "copy");
    IObject* copied = nullptr;
    ASSERT_EQ(source->Copy(rename.Data(), rename.Count(), &copied), CKR_OK);
    ObjectPtr copy(copied);
    EXPECT_EQ(FileIdOf(*copy), 0);
    EXPECT_EQ(Destroy(&copy), CKR_OK);
    EXPECT_EQ(Directory()[0], 1);
    EXPECT_EQ(ReadBack(0xEF61).label, Text("source"));
}

TEST_F(DataObjectTest, AContainerObjectCreatesAndDeletesItsContainer) {
    // A stored object labelled "CONTAINER" makes a container named by its value. Its file id is
    // the container index + 1 instead of a data-object file, and no slot is used.
    ObjectPtr object = StoredData("CONTAINER", Text("abc"));
    ASSERT_NE(object, nullptr);
    std::uint32_t index = kContainerCount;
    ASSERT_EQ(IContainer::FindIContainer(m_pToken, "abc", &index), QXR_OK);
    EXPECT_EQ(FileIdOf(*object), index + 1);
    const ContainerInfoRecord record = [&] {
        ContainerInfoRecord read{};
        EXPECT_EQ(m_pToken->ReadContainerInfoFile(&read, index, 1), QXR_OK);
        return read;
    }();
    EXPECT_EQ(record.status, CONTAINER_IN_USE);
    EXPECT_EQ(Directory(), Bytes(20, 0)) << "no data-object file";

    // Label and value, which tie the object to its container, are both read-only.
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_VALUE}) {
        CObjectTemplate rename;
        rename.Text(type, "other");
        EXPECT_EQ(object->SetAttributeValue(rename.Data(), rename.Count()),
                  CKR_ATTRIBUTE_READ_ONLY);
    }
    // The container's private-key files are deleted only with the user's PIN verified.
    ASSERT_EQ(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    EXPECT_EQ(Destroy(&object), CKR_OK);
    EXPECT_EQ(IContainer::FindIContainer(m_pToken, "abc", &index), QXR_CONTAINER_NOT_EXISTS);
}

TEST_F(DataObjectTest, OnlyTheExactLabelStandsForAContainer) {
    // "CONTAINERS" is an ordinary data object in 0xEF61 and makes no container.
    ObjectPtr object = StoredData("CONTAINERS", Text("abc"));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(FileIdOf(*object), 0xEF61);
    std::uint32_t index = 0;
    EXPECT_EQ(IContainer::FindIContainer(m_pToken, "abc", &index), QXR_CONTAINER_NOT_EXISTS);

    // An empty value would name no container, so the creation is refused.
    CObjectTemplate nameless = DataTemplate("CONTAINER", {});
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Create(nameless, &rv), nullptr);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(DataObjectTest, AStaleContainerObjectDeletesNoOtherContainer) {
    ASSERT_EQ(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);  // as above
    // The object's container is deleted behind its back, and "second" takes the same record index;
    // destroying the stale object must still leave "second" in place.
    ObjectPtr object = StoredData("CONTAINER", Text("first"));
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(IContainer::DeleteIContainer(m_pToken, "first", 0), QXR_OK);
    std::uint32_t index = kContainerCount;
    ASSERT_EQ(IContainer::CreateIContainer(m_pToken, "second", &index), QXR_OK);
    ASSERT_NO_FATAL_FAILURE(AddContainerRecord(index, "second"));
    ASSERT_EQ(FileIdOf(*object), index + 1) << "the record of the gone container is reused";
    EXPECT_EQ(Destroy(&object), CKR_OK);
    EXPECT_EQ(IContainer::FindIContainer(m_pToken, "second", &index), QXR_OK);
}
