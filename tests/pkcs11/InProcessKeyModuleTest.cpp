// The benchmark's copy of the module whose one key is a virtual key in the host's process:
// the key's token in a slot of its own, and random bytes that come from the key, one GET
// CHALLENGE a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/LoadedModule.h"
#include "pkcs11/ModuleEnvironment.h"
#include "support/ShellCommand.h"

using testing::ElementsAre;

namespace {

// The label given to the key when it is created; the token label read back must equal it once its
// blank padding is trimmed.
constexpr const char* kLabel = "InProcess";
// Given both to the creating command and to C_Login, so the two must stay the same value.
constexpr const char* kUserPin = "USER-6789";

// Each test gets its own environment folder, so the state and trace files start absent and one
// test's key never reaches another.
class InProcessKeyModule : public testing::Test {
protected:
    // Both paths lie inside the test's own folder, so a test that never calls MakeKey finds no
    // state file there.
    std::string StateFile() const { return (m_environment.Folder() / "key.state").string(); }
    std::string TraceFile() const { return (m_environment.Folder() / "key.trace").string(); }

    // A key formatted for PKCS#11 by the virtual key program; its output when it fails.
    std::string MakeKey() const {
        const std::string command = std::string(QXK_VIRTUALKEY_PROGRAM) + " create '" +
                                    StateFile() + "' --pkcs11 --label " + kLabel + " --user-pin " +
                                    kUserPin;
        const CommandOutput made = RunCommand(command);
        // Exit status 0 gives an empty string, so a test can ASSERT_EQ against "" and, on failure,
        // print the command together with what it wrote.
        return made.status == 0 ? "" : command + ": " + made.text;
    }

    // The :: qualification reaches the free function from LoadedModule.h; without it the member's
    // own name would hide it and the call would name this member instead.
    void LoadAndInitialize() {
        ::LoadAndInitialize(QXK_P11_INPROCESS_MODULE, &m_module, &m_pFunctions);
    }

    // C_Finalize has to run before m_module.reset(), because the function list lives in the loaded
    // module and dlclose takes it away.
    void TearDown() override {
        if (m_pFunctions) m_pFunctions->C_Finalize(nullptr);
        m_pFunctions = nullptr;
        m_module.reset();
    }

    // With CK_TRUE only slots holding a token are listed; count is clamped to the 8 entries of the
    // array, so a reported count of 10 still yields only 8 handles and nothing is read past the
    // array.
    std::vector<CK_SLOT_ID> SlotsWithTokens() {
        CK_SLOT_ID slots[8] = {};
        CK_ULONG count = std::size(slots);
        EXPECT_EQ(m_pFunctions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        return {slots, slots + std::min<CK_ULONG>(count, std::size(slots))};
    }

    // A missing trace file yields an empty vector, because the stream fails and getline stops at
    // once; each line is one command the key received.
    std::vector<std::string> Commands() const {
        std::vector<std::string> lines;
        std::ifstream trace(TraceFile());
        for (std::string line; std::getline(trace, line);) lines.push_back(line);
        return lines;
    }

    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::None};
    std::unique_ptr<LoadedModule> m_module;
    CK_FUNCTION_LIST* m_pFunctions = nullptr;
};

TEST_F(InProcessKeyModule, OneSlotWhoseRandomBytesComeFromTheKey) {
    const std::string fault = MakeKey();
    ASSERT_EQ(fault, "");
    // Both variables are set before the module is loaded and initialised.
    ScopedVariable key("QXK_INPROCESS_KEY", StateFile());
    ScopedVariable trace("QXK_INPROCESS_KEY_TRACE", TraceFile());
    LoadAndInitialize();
    CK_FUNCTION_LIST* f = m_pFunctions;

    const std::vector<CK_SLOT_ID> slots = SlotsWithTokens();
    ASSERT_EQ(slots.size(), 1u);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f->C_GetTokenInfo(slots[0], &info), CKR_OK);
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    // The label field is fixed-width and padded with blanks: a 32-byte field holding "InProcess"
    // is trimmed to 9 characters, and an all-blank field gives npos + 1 = 0, so it becomes empty.
    label.erase(label.find_last_not_of(' ') + 1);
    EXPECT_EQ(label, kLabel);

    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    // Copied into a string because C_Login takes a non-const pointer.
    std::string pin = kUserPin;
    ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
              CKR_OK);

    std::vector<std::vector<CK_BYTE>> answers;
    for (int request = 0; request < 2; ++request) {
        // Trace lines already written before this request, so the slice after them holds only the
        // commands this one request caused.
        const std::size_t mark = Commands().size();
        std::vector<CK_BYTE> random(32);
        ASSERT_EQ(f->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
        const std::vector<std::string> commands = Commands();
        EXPECT_THAT(std::vector<std::string>(commands.begin() + mark, commands.end()),
                    ElementsAre("00 84 00 00 20"));
        // Not all zeros, so the buffer was really filled.
        EXPECT_NE(random, std::vector<CK_BYTE>(32, 0));
        answers.push_back(random);
    }
    // The two answers must differ, so the bytes cannot be a constant.
    EXPECT_NE(answers[0], answers[1]);
}

// A state file that cannot be read leaves the module without a key, and its host running.
TEST_F(InProcessKeyModule, NoKeyWithoutAStateFile) {
    // MakeKey is not called, so the variable names a file that does not exist; initialisation must
    // still succeed, and the module reports no slot with a token.
    ScopedVariable key("QXK_INPROCESS_KEY", StateFile());
    LoadAndInitialize();
    EXPECT_TRUE(SlotsWithTokens().empty());
}

}  // namespace
