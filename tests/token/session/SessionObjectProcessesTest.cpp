// Two processes on a virtual key served as /dev/hidraw0: a token object one creates is found
// by a search of the other, whose list was made before, through the object-change table.
#include <gtest/gtest.h>

#include <string>

#include "device/CardFacts.h"
#include "support/ChildProcess.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "token/CardObjectFixture.h"
#include "token/SessionFixture.h"

namespace {

// Both processes open the token at this node, and TearDown removes the node's mutex and card
// facts.
constexpr const char* kKeyNode = "/dev/hidraw0";
// The parent creates a data object with this label, and the child searches for it.
constexpr const char* kLabel = "made elsewhere";

// A child's exit codes: 0 when it found the object, else the step that failed.
enum ChildFault : int { OPEN = 10, SESSION, BEFORE, WAIT, AFTER };

class SessionObjectProcesses : public SessionFixture {
protected:
    void SetUp() override {
        // Without a private namespace the served node cannot be set up, so the test is skipped
        // with the reason given.
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        SessionFixture::SetUp();
        ::unsetenv("QXK_HID_DEVICE_FOLDER");
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x26, 0x02}));
        // The prepared card is saved to a file in the test's folder, and the served key starts
        // from that state.
        const std::string stateFile = (m_folder.Path() / "key.state").string();
        ASSERT_EQ(m_card->SaveTo(stateFile), QXR_OK);
        std::string fault;
        // On failure, fault holds the reason, which is printed with the assertion.
        ASSERT_TRUE(m_key.Start(QXK_VIRTUALKEY_PROGRAM, stateFile, kKeyNode, {}, &fault)) << fault;
    }

    void TearDown() override {
        // Sessions are closed while the key is still served, before it is stopped.
        for (IToken* token : m_tokens) token->CloseAllSessions();
        m_key.Stop();
        // Removing the node's named mutex and card facts keeps them from carrying over to a later
        // test.
        CNamedMutex::Remove(DeviceMutexName(kKeyNode));
        CCardFacts::Remove(kKeyNode);
        SessionFixture::TearDown();
    }

    // Counts matches for kLabel, at most four. It returns 99 when the search cannot start, which
    // fails both the "0 before" and the "1 after" checks.
    static std::size_t Found(ISession* session) {
        CObjectTemplate byLabel;
        byLabel.Text(CKA_LABEL, kLabel);
        if (session->FindObjectsInit(byLabel.Data(), byLabel.Count()) != CKR_OK) return 99;
        CK_OBJECT_HANDLE handles[4] = {};
        CK_ULONG count = 0;
        session->FindObjects(handles, 4, &count);
        session->FindObjectsFinal();
        return count;
    }

    // Lists the key's objects, tells it is ready, waits for the creation and searches.
    static int FindTheNewObject(SignalPipe* ready, SignalPipe* created) {
        // The child opens its own token at the node rather than sharing the parent's.
        CToken* token = OpenTokenAt(kKeyNode);
        if (!token) return OPEN;
        ISession* session = Open(token, kRO);
        int result = session ? 0 : SESSION;
        // The search here builds the child's object list before the object exists, and it must not
        // find it yet.
        if (!result && Found(session) != 0) result = BEFORE;
        // Signals even after a SESSION or BEFORE fault, so the parent goes on while the fault
        // still shows in the exit code.
        ready->Signal();
        if (!result && !created->WaitForSignal()) result = WAIT;
        // Exactly one match, found by the same session whose list predates the creation.
        if (!result && Found(session) != 1) result = AFTER;
        token->CloseAllSessions();
        token->Release();
        return result;
    }

    TempFolder m_folder;
    ServedHidKey m_key;
};

}  // namespace

TEST_F(SessionObjectProcesses, AnObjectCreatedInOneProcessIsFoundInAnother) {
    SignalPipe ready, created;
    // FindTheNewObject runs in another process, which talks to the parent only through the two
    // pipes.
    ChildProcess other([&] { return FindTheNewObject(&ready, &created); });
    ASSERT_TRUE(other.Started());
    CToken* token = OpenTokenAt(kKeyNode);
    ASSERT_NE(token, nullptr);
    // Recorded so that TearDown closes its sessions.
    m_tokens.push_back(token);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    // Waits until the child has made its list, so the creation comes after it.
    ASSERT_TRUE(ready.WaitForSignal());

    CObjectTemplate data;
    // CKA_TOKEN true puts the object on the key where the other process can see it. No CKA_PRIVATE
    // is given, and the child, which never logs in, must find it.
    data.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, kLabel);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(session->CreateObject(data.Data(), data.Count(), &handle), CKR_OK);
    created.Signal();
    // 0 means found; any other value is the ChildFault step that failed.
    EXPECT_EQ(other.Wait(), 0);
}
