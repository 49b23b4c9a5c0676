// A stored data object set in one process and read in another, on a virtual key served as
// /dev/hidraw0: the new copy is on the card and the object-change table tells of it.
#include <gtest/gtest.h>

#include <string>

#include "device/CardFacts.h"
#include "support/ChildProcess.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "token/CardObjectFixture.h"
#include "token/objects/DataObjectCard.h"

namespace {

// The node the served key appears as; teardown also names its mutex and card facts after it.
constexpr const char* kKeyNode = "/dev/hidraw0";

// A child's exit codes: 0 when it saw the set, else the step that did not.
enum ChildFault : int { WAIT = 10, OPEN, STAMP, DIRECTORY, CONTENT };

class DataObjectProcesses : public CardTokenFixture {
protected:
    void SetUp() override {
        // A non-null reason means the private namespace needed to serve the node is missing, so
        // the test is skipped before any fixture setup.
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        CardTokenFixture::SetUp();
        ::unsetenv("QXK_HID_DEVICE_FOLDER");
        // Builds the key in the fixture's card. The card state is then saved and handed to the key
        // program, so the order MakeKey, SaveTo, Start matters.
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x5E, 0x55, 0x10, 0x4B, 0x00, 0x00, 0xD0, 0x25}));
        const std::string stateFile = (m_folder.Path() / "key.state").string();
        ASSERT_EQ(m_card->SaveTo(stateFile), QXR_OK);
        std::string fault;
        // Starts the virtual key program on the saved state at kKeyNode; on failure, fault carries
        // the reason.
        ASSERT_TRUE(m_key.Start(QXK_VIRTUALKEY_PROGRAM, stateFile, kKeyNode, {}, &fault)) << fault;
    }

    void TearDown() override {
        // Stops the key first, then removes the named mutex and card facts tied to the node so
        // later tests begin without them.
        m_key.Stop();
        CNamedMutex::Remove(DeviceMutexName(kKeyNode));
        CCardFacts::Remove(kKeyNode);
        CardTokenFixture::TearDown();
    }

    // Waits for the set, then looks at the key as another process does.
    static int SeeTheSet(SignalPipe* set) {
        // Blocks until the parent signals after its set returns, so every read below sees the
        // state after the change.
        if (!set->WaitForSignal()) return WAIT;
        CToken* token = OpenTokenAt(kKeyNode);
        if (!token) return OPEN;
        // One spare byte keeps the serial terminated; length goes in as the capacity.
        char serial[kMaxTokenSerialLength + 1] = {};
        std::uint32_t length = kMaxTokenSerialLength;
        std::uint32_t stamp = 0;
        int result = 0;
        // The set must have left a change event for this serial in the shared object-change table.
        // GetChangeEvent is skipped if GetSN fails.
        if (token->GetSN(serial, &length) != QXR_OK ||
            !CPKCSObjectChangeEventShareMemory::GetInstance()->GetChangeEvent(serial, &stamp))
            result = STAMP;
        // Only one object exists: it was created in slot 0, and the set wrote its new copy to the
        // next free slot and freed the old one, so slot 0 reads 0 and slot 1 reads 1.
        std::uint8_t directory[kDataObjectCount] = {};
        std::uint32_t read = sizeof directory;
        IDevice* device = token->GetIDevice();
        // Each check runs only while result is still 0, so the exit code names the first step that
        // failed.
        if (!result && (device->ReadFile(FID_DATA_DIRECTORY, 0, directory, &read,
                                         FILE_TRANSFER_PLAIN) != QXR_OK ||
                        directory[0] != 0 || directory[1] != 1))
            result = DIRECTORY;
        DataObjectContent content;
        if (!result && (ReadDataObjectFile(device, DataObjectFileId(1), &content) != QXR_OK ||
                        std::string(content.label.begin(), content.label.end()) != "after" ||
                        std::string(content.value.begin(), content.value.end()) != "new"))
            result = CONTENT;
        // Released on every path once the token was opened.
        token->Release();
        return result;
    }

    TempFolder m_folder;
    ServedHidKey m_key;
    CFakeTokenMgr m_manager;
};

}  // namespace

// The child starts before the object exists and waits on the pipe, so it can only pass by seeing
// what the set left on the card.
TEST_F(DataObjectProcesses, ASetIsSeenByAnotherProcess) {
    SignalPipe set;
    // The lambda's return value becomes the child's exit code, checked by Wait below.
    ChildProcess other([&] { return SeeTheSet(&set); });
    ASSERT_TRUE(other.Started());

    CToken* token = OpenTokenAt(kKeyNode);
    ASSERT_NE(token, nullptr);
    m_tokens.push_back(token);
    CObjectTemplate attributes;
    attributes.ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, true)
        .Text(CKA_LABEL, "before")
        .Text(CKA_VALUE, "old");
    IObject* made = nullptr;
    // CreateIObject builds the object for the token, then Create makes it from the caller's
    // template; CKA_TOKEN true stores it on the card.
    ASSERT_EQ(IObject::CreateIObject(token, attributes.Data(), attributes.Count(), &made), CKR_OK);
    ObjectPtr object(made);
    ASSERT_EQ(object->Create(attributes.Data(), attributes.Count(), nullptr, TEMPLATE_FROM_CALLER),
              CKR_OK);

    CObjectTemplate change;
    change.Text(CKA_LABEL, "after").Text(CKA_VALUE, "new");
    ASSERT_EQ(object->SetAttributeValue(change.Data(), change.Count()), CKR_OK);
    // Signalled only after SetAttributeValue has returned CKR_OK.
    set.Signal();
    // 0 means every check passed; otherwise a ChildFault value names the step.
    EXPECT_EQ(other.Wait(), 0);
}
