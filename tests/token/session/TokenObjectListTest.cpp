// The token object list made from the card: what each file and container record gives,
// rebuilds after changes made elsewhere, what a destroy takes with it, and data-object
// files that cannot be trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "token/SessionObjectFixture.h"
#include "token/objects/ObjectQueries.h"
#include "token/token/CallKeyHold.h"

namespace {

struct ListedObject {
    CK_OBJECT_CLASS objectClass;
    std::string label;
    std::uint16_t fileId;

    auto operator<=>(const ListedObject&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ListedObject& object) {
    return out << "{class " << object.objectClass << ", \"" << object.label << "\", 0x" << std::hex
               << object.fileId << std::dec << "}";
}

class TokenObjectList : public SessionObjectFixture {
protected:
    void SetUp() override {
        SessionObjectFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(PrepareCard());
    }

    // The first session of the token lists its objects.
    ISession* FirstSession(IToken* token) {
        ISession* session = Open(token, kRW);
        EXPECT_NE(session, nullptr);
        return session;
    }

    static std::vector<ListedObject> Listed(IToken* token) {
        std::vector<ListedObject> listed;
        for (IObject* object : token->GetTokenObjectList(0)) {
            const ObjectLabel label = ObjectLabelOf(*object);
            std::uint16_t fileId = 0;
            ReadObjectFileId(*object, &fileId);
            listed.push_back(
                {ObjectClassOf(*object), std::string(label.text.data(), label.length), fileId});
        }
        return listed;
    }

    // Another token of the key, as another process opens one, its session logged in as the
    // user; this token's first session is opened before.
    void OpenElsewhere(IToken** other, ISession** there) {
        ASSERT_NE(FirstSession(m_pToken), nullptr);
        *other = OpenToken();
        ASSERT_NE(*other, nullptr);
        *there = FirstSession(*other);
        ASSERT_NE(*there, nullptr);
        ASSERT_EQ(Login(*there, CKU_USER, kUserPin), CKR_OK);
    }

    // A public data object made in a session of another token, as ObjectsFromElsewhere finds.
    static void CreateDataElsewhere(ISession* there) {
        CObjectTemplate created = DataTemplate("from elsewhere", false, true);
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(there->CreateObject(created.Data(), created.Count(), &handle), CKR_OK);
    }

    std::size_t ObjectsFromElsewhere() {
        CObjectTemplate label;
        label.Text(CKA_LABEL, "from elsewhere");
        return TokenObjects(label).size();
    }

    // A change of the key's objects as another process stamps it.
    void StampElsewhere() {
        char serial[kMaxTokenSerialLength + 1] = {};
        std::uint32_t length = kMaxTokenSerialLength;
        ASSERT_EQ(m_pToken->GetSN(serial, &length), QXR_OK);
        CPKCSObjectChangeEventShareMemory* changes =
            CPKCSObjectChangeEventShareMemory::GetInstance();
        std::uint32_t stamp = 0;
        changes->GetChangeEvent(serial, &stamp);
        changes->SetChangeEvent(serial, stamp + 1);
    }

    void ChangeRecord(const char* name, void (*change)(ContainerInfoRecord*)) {
        std::uint32_t index = kContainerCount;
        ASSERT_EQ(IContainer::FindIContainer(m_pToken, name, &index), QXR_OK);
        ContainerInfoRecord record{};
        ASSERT_EQ(m_pToken->ReadContainerInfoFile(&record, index, 1), QXR_OK);
        change(&record);
        ASSERT_EQ(m_pToken->WriteContainerInfoFile(&record, index, 1), QXR_OK);
    }

    // A data-object file of raw bytes at index, marked used in the directory.
    void WriteDataFile(std::uint32_t index, const Bytes& content) {
        IDevice* device = m_pToken->GetIDevice();
        const std::uint16_t fileId = DataObjectFileId(index);
        ASSERT_EQ(device->CreateBinaryFile(fileId, static_cast<std::uint32_t>(content.size())),
                  QXR_OK);
        ASSERT_EQ(
            device->WriteFile(fileId, 0, content.data(), static_cast<std::uint32_t>(content.size()),
                              FILE_TRANSFER_PLAIN),
            QXR_OK);
        const std::uint8_t used = 1;
        ASSERT_EQ(device->WriteFile(FID_DATA_DIRECTORY, index, &used, 1, FILE_TRANSFER_PLAIN),
                  QXR_OK);
    }
};

const ListedObject kContainerObject(std::uint16_t fileId) {
    return {CKO_DATA, "CONTAINER", fileId};
}

TEST_F(TokenObjectList, EveryFileAndRecordGivesItsObjects) {
    // Beside the fixture's card: a certificate flag on a record still in use, which no
    // certificate object follows, and an SM2 container, which gets no key objects here.
    ChangeRecord(kPublicKeyContainer,
                 [](ContainerInfoRecord* record) { record->certificate[KEY_PAIR_EXCHANGE] = 1; });
    ContainerInfoRecord sm2{};
    std::strcpy(sm2.name, "sm2");
    sm2.status = CONTAINER_IN_USE;
    sm2.type = CONTAINER_TYPE_SM2;
    sm2.presence[KEY_PAIR_SIGNATURE] = KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE;
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(&sm2, 4, 1), QXR_OK);

    ASSERT_NE(FirstSession(m_pToken), nullptr);
    const std::vector<ListedObject> expected = {
        {CKO_DATA, "public data", 0xEF61},
        {CKO_DATA, "private data", 0xEF62},
        kContainerObject(1),
        {CKO_PUBLIC_KEY, "pubkey", 0x2F31},
        {CKO_PRIVATE_KEY, "pubkey", 0x2F11},
        kContainerObject(2),
        {CKO_PUBLIC_KEY, "privkey", 0x2F33},
        {CKO_PRIVATE_KEY, "privkey", 0x2F13},
        kContainerObject(3),
        {CKO_CERTIFICATE, "certified", 0x2F55},
        {CKO_PUBLIC_KEY, "certified", 0x2F35},
        {CKO_PRIVATE_KEY, "certified", 0x2F15},
        kContainerObject(4),
        kContainerObject(5),
    };
    EXPECT_EQ(Listed(m_pToken), expected);

    // Container objects are private, and carry the container's name.
    CObjectTemplate sm2Object;
    sm2Object.Text(CKA_LABEL, "CONTAINER").Bytes(CKA_VALUE, "sm2", 4);
    const std::vector<IObject*> found = TokenObjects(sm2Object);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(IsPrivateObject(*found.front()));

    // However often the list is made again, each object is there once; the objects made
    // again on each pass go to its end.
    std::vector<ListedObject> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_NO_FATAL_FAILURE(StampElsewhere());
        m_pToken->GetTokenObjectList(1);
        std::vector<ListedObject> listed = Listed(m_pToken);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, sorted) << "pass " << pass;
    }
}

TEST_F(TokenObjectList, ACertificateFollowsItsRecordsStatus) {
    ASSERT_NE(FirstSession(m_pToken), nullptr);
    CObjectTemplate certificates;
    certificates.ULong(CKA_CLASS, CKO_CERTIFICATE);
    ASSERT_EQ(TokenObjects(certificates).size(), 1u);
    ChangeRecord(kCertifiedContainer,
                 [](ContainerInfoRecord* record) { record->status = CONTAINER_IN_USE; });
    ASSERT_NO_FATAL_FAILURE(StampElsewhere());
    m_pToken->GetTokenObjectList(1);
    EXPECT_TRUE(TokenObjects(certificates).empty()) << "status 1 holds no certificate";
    ChangeRecord(kCertifiedContainer,
                 [](ContainerInfoRecord* record) { record->status = CONTAINER_CERTIFIED; });
    ASSERT_NO_FATAL_FAILURE(StampElsewhere());
    m_pToken->GetTokenObjectList(1);
    EXPECT_EQ(TokenObjects(certificates).size(), 1u);
}

// A rebuild keeps the objects the card still holds as they were, handles and all, the
// CONTAINER objects and the pairs' certificates among them. What left the card leaves the
// list; its handle answers until the next rebuild, which lets it go.
TEST_F(TokenObjectList, ARebuildKeepsWhatTheCardStillHolds) {
    ISession* session = FirstSession(m_pToken);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    IObject* data = TokenObject(CardObject::PublicData);
    IObject* container = TokenObject(CardObject::Container);
    CObjectTemplate certificates;
    certificates.ULong(CKA_CLASS, CKO_CERTIFICATE);
    ASSERT_EQ(TokenObjects(certificates).size(), 1u);
    IObject* certificate = TokenObjects(certificates).front();
    ASSERT_TRUE(data && container);
    const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
    const CK_OBJECT_HANDLE certificateHandle = certificate->GetHandle();
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_NO_FATAL_FAILURE(StampElsewhere());
        m_pToken->GetTokenObjectList(1);
        EXPECT_EQ(TokenObject(CardObject::PublicData), data);
        EXPECT_EQ(TokenObject(CardObject::Container), container);
        EXPECT_EQ(ObjectOfHandle(certificateHandle), certificate);
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(session->GetAttributeValue(certificate, &value, 1), CKR_OK) << "pass " << pass;
        EXPECT_EQ(session->GetAttributeValue(container, &value, 1), CKR_OK) << "pass " << pass;
    }

    ChangeRecord(kCertifiedContainer,
                 [](ContainerInfoRecord* record) { record->status = CONTAINER_IN_USE; });
    ASSERT_NO_FATAL_FAILURE(StampElsewhere());
    m_pToken->GetTokenObjectList(1);
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(session->GetAttributeValue(certificate, &value, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(session->DestroyObject(certificate), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(ObjectOfHandle(containerHandle), container);
    ASSERT_NO_FATAL_FAILURE(StampElsewhere());
    m_pToken->GetTokenObjectList(1);
    EXPECT_EQ(ObjectOfHandle(certificateHandle), nullptr) << "gone objects do not pile up";
}

// Another token of the same key stands for another process: what it changes, this one
// sees at its next refresh, container deletions included.
TEST_F(TokenObjectList, ChangesOfAnotherTokenAreSeenAfterARefresh) {
    IToken* other = nullptr;
    ISession* there = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenElsewhere(&other, &there));
    ASSERT_NO_FATAL_FAILURE(CreateDataElsewhere(there));
    ASSERT_EQ(other->DeleteContainer(kPrivateKeyContainer), QXR_OK);

    CObjectTemplate deleted;
    deleted.Text(CKA_LABEL, kPrivateKeyContainer);
    EXPECT_EQ(ObjectsFromElsewhere(), 0u) << "before the refresh";
    EXPECT_EQ(TokenObjects(deleted).size(), 2u);
    m_pToken->GetTokenObjectList(1);
    EXPECT_EQ(ObjectsFromElsewhere(), 1u);
    EXPECT_TRUE(TokenObjects(deleted).empty()) << "the keys of a freed container leave";
    CObjectTemplate containers;
    containers.Text(CKA_LABEL, "CONTAINER");
    EXPECT_EQ(TokenObjects(containers).size(), 3u);
}

// A call that found its application standing without holding the key holds it before it
// lists the changes another process made meanwhile, its application made current again
// wherever the other left the key.
TEST_F(TokenObjectList, ChangesMadeAfterACheckWithoutTheKeyAreListedUnderItsHold) {
    IToken* other = nullptr;
    ISession* there = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenElsewhere(&other, &there));
    ASSERT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QXR_OK);

    BeginCallKeyHold();
    ASSERT_EQ(m_pToken->SwitchToCurrentAppIfMoved(), QXR_OK);
    EXPECT_FALSE(HoldsKeyForCall(m_pToken));
    ASSERT_NO_FATAL_FAILURE(CreateDataElsewhere(there));
    ASSERT_EQ(other->GetIDevice()->SelectFile(FID_MF), QXR_OK);
    m_pToken->GetTokenObjectList(1);
    EXPECT_TRUE(HoldsKeyForCall(m_pToken));
    EndCallKeyHold();
    EXPECT_EQ(ObjectsFromElsewhere(), 1u);
}

TEST_F(TokenObjectList, DestroyingAPrivateKeyTakesOnlyItsOwnPair) {
    ASSERT_EQ(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    MakeContainer("key", true);
    MakeContainer("key2", true);
    ISession* session = FirstSession(m_pToken);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    CObjectTemplate key2;
    key2.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_LABEL, "key2");
    const std::vector<IObject*> kept = TokenObjects(key2);
    ASSERT_EQ(kept.size(), 1u);
    CObjectTemplate key;
    key.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, "key");
    const std::vector<IObject*> destroyed = TokenObjects(key);
    ASSERT_EQ(destroyed.size(), 1u);

    ASSERT_EQ(session->DestroyObject(destroyed.front()), CKR_OK);
    CObjectTemplate keyPair;
    keyPair.Text(CKA_LABEL, "key");
    EXPECT_TRUE(TokenObjects(keyPair).empty());
    EXPECT_EQ(TokenObjects(key2), kept) << "the same object, not one made again";
}

TEST_F(TokenObjectList, AFailedCardRemovalReachesTheCallerAndKeepsTheObject) {
    CTransportDevice* transport = nullptr;
    IToken* token = OpenToken(DEVICE_TYPE_HID, &transport);
    ASSERT_TRUE(token && transport);
    ISession* session = FirstSession(token);
    ASSERT_NE(session, nullptr);
    CObjectTemplate data;
    data.Text(CKA_LABEL, "public data");
    std::vector<IObject*> found;
    for (IObject* object : token->GetTokenObjectList(0))
        if (object->IsMatch(data.Data(), data.Count())) found.push_back(object);
    ASSERT_EQ(found.size(), 1u);
    transport->FailSelectOf(FID_DATA_DIRECTORY);
    EXPECT_EQ(session->DestroyObject(found.front()), QXR_SW_FILE_NOT_FOUND);
    transport->FailSelectOf(std::nullopt);
    const std::list<IObject*>& listed = token->GetTokenObjectList(0);
    EXPECT_NE(std::find(listed.begin(), listed.end(), found.front()), listed.end());
    EXPECT_TRUE(HasDataObject("public data"));
}

TEST_F(TokenObjectList, DataObjectFilesThatCannotBeTrustedAreSkipped) {
    const auto item = [](std::uint8_t tag, std::size_t length, std::uint8_t fill) {
        Bytes bytes = {tag, static_cast<std::uint8_t>(length >> 8),
                       static_cast<std::uint8_t>(length)};
        bytes.insert(bytes.end(), length, fill);
        return bytes;
    };
    const auto file = [](const Bytes& items, std::size_t announced) {
        Bytes bytes = {kDataObjectMarker, static_cast<std::uint8_t>(announced >> 8),
                       static_cast<std::uint8_t>(announced)};
        bytes.insert(bytes.end(), items.begin(), items.end());
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes content;
        bool listed;
    };
    Bytes runsPast = item(DATA_ITEM_LABEL, 5, 'r');
    runsPast[2] = 40;  // the label claims more than the items hold
    const Case cases[] = {
        {"label of 119", file(item(DATA_ITEM_LABEL, 119, 'a'), 122), true},
        {"label of 120", file(item(DATA_ITEM_LABEL, 120, 'b'), 123), false},
        {"application of 64", file(item(DATA_ITEM_APPLICATION, 64, 'c'), 67), false},
        {"object id of 65", file(item(DATA_ITEM_OBJECT_ID, 65, 'd'), 68), false},
        {"item past the items", file(runsPast, runsPast.size()), false},
    };
    for (std::uint32_t i = 0; i < std::size(cases); ++i)
        ASSERT_NO_FATAL_FAILURE(WriteDataFile(10 + i, cases[i].content));

    ASSERT_NE(FirstSession(m_pToken), nullptr);
    std::set<std::uint16_t> listed;
    for (const ListedObject& object : Listed(m_pToken)) listed.insert(object.fileId);
    for (std::uint32_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(listed.count(DataObjectFileId(10 + i)), cases[i].listed ? 1u : 0u)
            << cases[i].name;
    EXPECT_TRUE(TokenObject(CardObject::PublicData) && TokenObject(CardObject::Container))
        << "the other objects are listed";
}

// A private data object's file opens to the user's PIN only: before a login the device
// reads nothing of it and the list leaves it out; a login lists it with its value, and a
// logout or the close of the last session takes it out of memory again.
TEST_F(TokenObjectList, PrivateDataObjectsAreReadAtLoginAndForgottenAfter) {
    IDevice* device = m_pToken->GetIDevice();
    ASSERT_EQ(device->ClearSecureState(), QXR_OK);
    const std::uint16_t privateFile = DataObjectFileId(1);  // the second data object written
    std::uint8_t byte = 0;
    std::uint32_t length = 1;
    EXPECT_EQ(device->ReadFile(privateFile, 0, &byte, &length, FILE_TRANSFER_PLAIN),
              QXR_SW_SECURITY_NOT_SATISFIED);
    EXPECT_EQ(device->WriteFile(privateFile, 0, &byte, 1, FILE_TRANSFER_PLAIN),
              QXR_SW_SECURITY_NOT_SATISFIED);

    ISession* session = FirstSession(m_pToken);
    ASSERT_NE(session, nullptr);
    const auto privateListed = [&] {
        CObjectTemplate found = TemplateOf(CardObject::PrivateData);
        return TokenObjects(found).size();
    };
    EXPECT_EQ(privateListed(), 0u);
    EXPECT_NE(TokenObject(CardObject::PublicData), nullptr);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
        ASSERT_EQ(privateListed(), 1u);
        const std::string expected = "value of private data";
        Bytes value(expected.size());
        CK_ATTRIBUTE read{CKA_VALUE, value.data(), value.size()};
        EXPECT_EQ(TokenObject(CardObject::PrivateData)->GetAttributeValue(&read, 1), CKR_OK);
        EXPECT_EQ(value, Bytes(expected.begin(), expected.end()));
        length = 1;
        EXPECT_EQ(device->ReadFile(privateFile, 0, &byte, &length, FILE_TRANSFER_PLAIN), QXR_OK);
        ASSERT_EQ(session->Logout(), CKR_OK);
        EXPECT_EQ(privateListed(), 0u);
    }

    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(privateListed(), 1u);
    ASSERT_EQ(m_pToken->CloseSession(session), QXR_OK);
    EXPECT_EQ(privateListed(), 0u);
    EXPECT_NE(TokenObject(CardObject::PublicData), nullptr);
}

// A CONTAINER object the caller creates stands for its container in the list, also when a
// change made elsewhere rebuilds the list as it joins.
TEST_F(TokenObjectList, ANewContainerObjectKeepsItsHandle) {
    ISession* session = FirstSession(m_pToken);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(StampElsewhere());
    CObjectTemplate container;
    container.ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Text(CKA_LABEL, "CONTAINER")
        .Bytes(CKA_VALUE, "fresh", 6);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(session->CreateObject(container.Data(), container.Count(), &handle), CKR_OK);
    ASSERT_EQ(RecordOf("fresh").status, CONTAINER_IN_USE);
    IObject* made = ObjectOfHandle(handle);
    ASSERT_NE(made, nullptr);
    char name[8] = {};
    CK_ATTRIBUTE value{CKA_VALUE, name, sizeof name};
    EXPECT_EQ(session->GetAttributeValue(made, &value, 1), CKR_OK);
    EXPECT_STREQ(name, "fresh");
    CObjectTemplate containers;
    containers.Text(CKA_LABEL, "CONTAINER");
    EXPECT_EQ(TokenObjects(containers).size(), 5u) << "no second object for the new container";
}

// Shared memory outlives processes, so the object-change table's few entries must not be
// held by keys that are gone: after nine keys came and went, a new key is still stamped.
TEST_F(TokenObjectList, KeysThatWentLeaveRoomForNewOnesInTheChangeTable) {
    CPKCSObjectChangeEventShareMemory* changes = CPKCSObjectChangeEventShareMemory::GetInstance();
    const auto tokenOfSerial = [this](const std::string& serial) -> IToken* {
        CTransportDevice* device = OpenDevice();
        if (!device) return nullptr;
        const TokenApplication application = OpenApplication(device);
        return new CToken(device, serial.c_str(), static_cast<std::uint32_t>(serial.size()),
                          application.interfaceFlags, application.keepCurrent, application.dfId,
                          application.initialised);
    };
    for (int key = 0; key < 9; ++key) {
        const std::string serial = "GONE-" + std::to_string(key);
        IToken* token = tokenOfSerial(serial);
        ASSERT_NE(token, nullptr);
        token->ClearTokenObjects();  // a change of the key's objects
        EXPECT_TRUE(changes->HasChangeEvent(serial.c_str())) << serial;
        // The removal as the token manager sees it: the key's entry cleared, its token ended.
        EXPECT_EQ(changes->ClearChangeEvent(serial.c_str()), 1);
        token->SetRemoved();
        token->Release();
        EXPECT_FALSE(changes->HasChangeEvent(serial.c_str())) << serial;
    }
    IToken* fresh = tokenOfSerial("NEW-KEY");
    ASSERT_NE(fresh, nullptr);
    m_tokens.push_back(fresh);
    fresh->ClearTokenObjects();
    EXPECT_TRUE(changes->HasChangeEvent("NEW-KEY"));
}

}  // namespace
