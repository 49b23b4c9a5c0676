// The key programs against the virtual key served as a hidraw node: the real device
// enumeration and HID transport, the token in another process.
#include <gtest/gtest.h>

#include <string>

#include "device/CardFacts.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "support/ShellCommand.h"
#include "token/CardTokenFixture.h"
#include "token/manager/SlotInfoShareMemory.h"

namespace {

// The node at which the served key appears and under which its named objects are created and
// removed.
constexpr const char* kKeyNode = "/dev/hidraw0";

// input: what the program reads on standard input.
CommandOutput RunProgram(const char* program, const std::string& arguments,
                         const std::string& input = "") {
    // The input is placed inside single quotes as printf's format, so a "\\n" written in C++
    // reaches the program as a newline.
    return RunCommand("printf '" + input + "' | " + program + " " + arguments);
}

// The key is formatted in this process, then served from its state file.
class KeyPrograms : public CardTokenFixture {
protected:
    void SetUp() override {
        // Skipped with the given reason when no private namespace is available.
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        ::unsetenv("QXK_HID_DEVICE_FOLDER");  // the default: /dev
        CardTokenFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x16, 0x05}, true, "Program"));
        const std::string stateFile = (m_folder.Path() / "key.state").string();
        // The served key is loaded from this file in another process, so the formatted state must
        // be saved before Start.
        ASSERT_EQ(m_card->SaveTo(stateFile), QXR_OK);
        std::string fault;
        ASSERT_TRUE(m_served.Start(QXK_VIRTUALKEY_PROGRAM, stateFile, kKeyNode, {}, &fault))
            << fault;
    }
    // The program's own shared objects carry this test's names too.
    void TearDown() override {
        // The served key is stopped first. Then the slot shared memory and its mutex, the node's
        // device mutex and its card facts are removed, so that later tests start without them.
        m_served.Stop();
        CSlotInfoShareMemory* slots = CSlotInfoShareMemory::GetInstance();
        CNamedSharedMemory::Remove(slots->GetName());
        CNamedMutex::Remove(slots->GetMutexName());
        CSlotInfoShareMemory::DestroyInstance();
        CNamedMutex::Remove(DeviceMutexName(kKeyNode));
        CCardFacts::Remove(kKeyNode);
        CardTokenFixture::TearDown();
    }

    TempFolder m_folder;
    ServedHidKey m_served;
};

TEST_F(KeyPrograms, PrintsTheTokenInformationAndSwitchesApplications) {
    // The program switches to 4F03 and back, so its output names 4F02 both before and after the
    // switch.
    const CommandOutput run = RunProgram(QXK_TOKENINFO_PROGRAM, "--switch 4F03");
    ASSERT_EQ(run.status, 0) << run.text;
    for (const char* line :
         {"device        /dev/hidraw0\n", "label         Program\n", "model         QXK40652\n",
          "serial        5158000000001605\n", "flags         0x0000040d\n", "user tries    5\n",
          "application   4F02\n", "switched to   4F03\n", "back to       4F02\n"})
        EXPECT_NE(run.text.find(line), std::string::npos) << line << "in\n" << run.text;

    // A node with no key gives exit status 1.
    EXPECT_EQ(RunProgram(QXK_TOKENINFO_PROGRAM, "/dev/hidraw7").status, 1);
    // "4G03" is not hexadecimal, and the program exits with 2.
    EXPECT_EQ(RunProgram(QXK_TOKENINFO_PROGRAM, "--switch 4G03").status, 2);
}

TEST_F(KeyPrograms, TheSOSetsTheUserPinAndTheUserLogsIn) {
    // Two input lines: the SO PIN, then the new user PIN, which the program then logs in with.
    const std::string pins = std::string(kSoPin) + "\\n" + "NEW-USER-PIN\\n";
    const CommandOutput run = RunProgram(QXK_TOKENPIN_PROGRAM, "", pins);
    ASSERT_EQ(run.status, 0) << run.text;
    EXPECT_EQ(run.text, "SO logged in\nuser PIN set\nuser logged in\n");

    const std::string wrong = std::string("WRONG-SO-PIN\\n") + "NEW-USER-PIN\\n";
    const CommandOutput refused = RunProgram(QXK_TOKENPIN_PROGRAM, "", wrong);
    EXPECT_EQ(refused.status, 1);
    // The program reports the card's status code as eight hex digits.
    EXPECT_NE(refused.text.find("the SO login failed: 0x000000a0"), std::string::npos)
        << refused.text;
    // With no PINs on input at all, the exit status is 2.
    EXPECT_EQ(RunProgram(QXK_TOKENPIN_PROGRAM, "").status, 2) << "no PINs";
}

}  // namespace
