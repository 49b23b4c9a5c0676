// The built modules, loaded by path as a PKCS#11 host loads them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "pkcs11/ElfExports.h"
#include "pkcs11/LoadedModule.h"
#include "pkcs11/Pkcs11Types.h"
#include "support/ScopedVariable.h"
#include "support/TempFolder.h"

namespace {

// Order matters: the test reads CK_FUNCTION_LIST's pointers as an array and compares entry i with
// the export named at i, so names follow the struct's field order; these 68 names plus GetIPSP are
// the only exports allowed.
constexpr std::array<const char*, 68> kFunctionNames = {
    "C_Initialize",
    "C_Finalize",
    "C_GetInfo",
    "C_GetFunctionList",
    "C_GetSlotList",
    "C_GetSlotInfo",
    "C_GetTokenInfo",
    "C_GetMechanismList",
    "C_GetMechanismInfo",
    "C_InitToken",
    "C_InitPIN",
    "C_SetPIN",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_GetOperationState",
    "C_SetOperationState",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_CopyObject",
    "C_DestroyObject",
    "C_GetObjectSize",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_EncryptInit",
    "C_Encrypt",
    "C_EncryptUpdate",
    "C_EncryptFinal",
    "C_DecryptInit",
    "C_Decrypt",
    "C_DecryptUpdate",
    "C_DecryptFinal",
    "C_DigestInit",
    "C_Digest",
    "C_DigestUpdate",
    "C_DigestKey",
    "C_DigestFinal",
    "C_SignInit",
    "C_Sign",
    "C_SignUpdate",
    "C_SignFinal",
    "C_SignRecoverInit",
    "C_SignRecover",
    "C_VerifyInit",
    "C_Verify",
    "C_VerifyUpdate",
    "C_VerifyFinal",
    "C_VerifyRecoverInit",
    "C_VerifyRecover",
    "C_DigestEncryptUpdate",
    "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate",
    "C_GenerateKey",
    "C_GenerateKeyPair",
    "C_WrapKey",
    "C_UnwrapKey",
    "C_DeriveKey",
    "C_SeedRandom",
    "C_GenerateRandom",
    "C_GetFunctionStatus",
    "C_CancelFunction",
    "C_WaitForSlotEvent",
};

// Gives the test module's token manager a lock of this test's own (the module names its
// semaphore after QXK_NAME_PREFIX), removed before and after the test, and the modules a
// temporary folder of the test's own for their log.
class FakeModuleTest : public testing::Test {
protected:
    // The prefix is any inherited one plus the test name: inherited "ci_" and test
    // "ExportsExactlyTheFunctionListAndGetIPSP" give "ci_ExportsExactlyTheFunctionListAndGetIPSP_"
    // and the lock "/ci_ExportsExactlyTheFunctionListAndGetIPSP_p11_token_lock".
    void SetUp() override {
        const char* prefix = std::getenv("QXK_NAME_PREFIX");
        m_previousPrefix = prefix ? prefix : "";
        std::string ownPrefix =
            m_previousPrefix + testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
        // Overwritten (last argument 1) before the test body runs, so modules it loads see this
        // prefix.
        setenv("QXK_NAME_PREFIX", ownPrefix.c_str(), 1);
        m_lockName = "/" + ownPrefix + "p11_token_lock";
        sem_unlink(m_lockName.c_str());
    }

    void TearDown() override {
        sem_unlink(m_lockName.c_str());
        // An inherited variable that was unset comes back as an empty one, since its previous
        // value was stored as "".
        setenv("QXK_NAME_PREFIX", m_previousPrefix.c_str(), 1);
    }

private:
    std::string m_previousPrefix;
    std::string m_lockName;
    TempFolder m_temporaryFolder;
    // Members initialise in declaration order, so m_temporaryFolder exists before its path is
    // taken here.
    ScopedVariable m_temporary{"TMPDIR", m_temporaryFolder.Path().string()};
};

class PKCS11Module : public FakeModuleTest {};

}  // namespace

TEST_F(PKCS11Module, ExportsExactlyTheFunctionListAndGetIPSP) {
    LoadedModule module(QXK_P11_MODULE);
    ASSERT_TRUE(module.Loaded()) << dlerror();
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(module.Symbol("C_GetFunctionList"));
    ASSERT_NE(getFunctionList, nullptr);
    EXPECT_EQ(getFunctionList(nullptr), CKR_ARGUMENTS_BAD);

    CK_FUNCTION_LIST* functions = nullptr;
    ASSERT_EQ(getFunctionList(&functions), CKR_OK);
    ASSERT_NE(functions, nullptr);
    EXPECT_EQ(functions->version.major, 2);
    EXPECT_EQ(functions->version.minor, 11);
    // Starts at the first function pointer, past version, and treats the rest of the struct as an
    // array of void*; entry i must equal the module's symbol for kFunctionNames[i].
    const auto* entries = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(functions) +
                                                         offsetof(CK_FUNCTION_LIST, C_Initialize));
    for (std::size_t i = 0; i < kFunctionNames.size(); ++i) {
        EXPECT_EQ(entries[i], module.Symbol(kFunctionNames[i])) << kFunctionNames[i];
    }

    std::set<std::string> expected(kFunctionNames.begin(), kFunctionNames.end());
    expected.insert("GetIPSP");
    // Exact set equality, so one extra exported symbol fails as surely as a missing one.
    EXPECT_EQ(DefinedDynamicSymbols(QXK_P11_MODULE), expected);

    using GetIPSPFunction = void* (*)();
    auto getIPSP = reinterpret_cast<GetIPSPFunction>(module.Symbol("GetIPSP"));
    ASSERT_NE(getIPSP, nullptr);
    EXPECT_NE(getIPSP(), nullptr);
    EXPECT_EQ(getIPSP(), getIPSP());
}

TEST_F(PKCS11Module, LoadsAndUnloadsTwiceInitialisedOrNot) {
    // Both modules must load again after unloading: once after the fake-manager module's
    // Initialize/Finalize cycle and once after the real module was left initialised.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            LoadedModule module(QXK_P11_FAKEMGR_MODULE);
            ASSERT_TRUE(module.Loaded()) << dlerror();
            CK_FUNCTION_LIST* functions = module.Functions();
            ASSERT_NE(functions, nullptr);
            EXPECT_EQ(functions->C_Initialize(nullptr), CKR_OK);
            EXPECT_EQ(functions->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
            EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
            // Unloaded with one initialisation still open.
        }
        LoadedModule module(QXK_P11_MODULE);
        ASSERT_TRUE(module.Loaded()) << dlerror();
        ASSERT_NE(module.Functions(), nullptr);
        // No Finalize and no check of the result: the module is unloaded at the end of the round
        // in whatever state Initialize left it.
        module.Functions()->C_Initialize(nullptr);
    }
}

TEST_F(PKCS11Module, ExitWithoutFinalizeEndsTheProcessCleanly) {
    struct Case {
        const char* module;
        const char* initializeAnswer;  // null: not checked
    };
    // Only the fake-manager run has its output checked; it must be exactly "0x0" followed by a
    // newline.
    for (Case c : {Case{QXK_P11_FAKEMGR_MODULE, "0x0\n"}, Case{QXK_P11_MODULE, nullptr}}) {
        SCOPED_TRACE(c.module);
        std::string command = std::string("'") + QXK_P11_EXIT_HELPER + "' '" + c.module + "'";
        FILE* helper = popen(command.c_str(), "r");
        ASSERT_NE(helper, nullptr);
        std::string output;
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, helper)) output += buffer;
        int status = pclose(helper);
        // pclose gives a wait status; a helper killed by a signal while exiting fails WIFEXITED,
        // so a crash during teardown is caught.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        if (c.initializeAnswer) {
            EXPECT_EQ(output, c.initializeAnswer);
        }
    }
}

// One process ends its library's initialisation while it stays alive; the other must get
// the token manager's lock at once.
class TwoProcesses : public FakeModuleTest {
protected:
    void TearDown() override {
        // m_child stays positive only if the test stopped before reaping it, so a leftover child
        // is killed and reaped here.
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
        // -1 marks a pipe end that was never opened; every opened end is closed, whichever
        // assertion stopped the test.
        for (int fd : {m_toParent[0], m_toParent[1], m_toChild[0], m_toChild[1]}) {
            if (fd >= 0) close(fd);
        }
        FakeModuleTest::TearDown();
    }

    // The child: initialise, finalise, report, and stay until told to go.
    [[noreturn]] void RunChild() {
        // 'F' is sent unless both Initialize and Finalize return CKR_OK.
        char answer = 'F';
        {
            LoadedModule module(QXK_P11_FAKEMGR_MODULE);
            CK_FUNCTION_LIST* functions = module.Loaded() ? module.Functions() : nullptr;
            if (functions && functions->C_Initialize(nullptr) == CKR_OK &&
                functions->C_Finalize(nullptr) == CKR_OK) {
                answer = 'K';
            }
            // Reported while the module is still loaded and the child alive, so the parent's
            // success shows that Finalize, not process exit or unload, released the lock.
            ssize_t written = write(m_toParent[1], &answer, 1);
            char go = 0;
            // Blocks until the parent writes; if the parent fails first, TearDown's SIGKILL ends
            // it.
            ssize_t read_ = read(m_toChild[0], &go, 1);
            // _exit inside the block skips LoadedModule's destructor and the forked copy's exit
            // handlers, so the child never unloads the module or runs gtest's shutdown.
            _exit(written == 1 && read_ == 1 ? 0 : 1);
        }
    }

    pid_t m_child = -1;
    int m_toParent[2] = {-1, -1};
    int m_toChild[2] = {-1, -1};
};

TEST_F(TwoProcesses, TheLastFinalizeFreesTheLockForTheOtherAtOnce) {
    ASSERT_EQ(pipe(m_toParent), 0);
    ASSERT_EQ(pipe(m_toChild), 0);
    m_child = fork();
    ASSERT_GE(m_child, 0);
    // RunChild never returns, so only the parent runs past this point.
    if (m_child == 0) RunChild();

    char answer = 0;
    // Waits for the child's report; 'K' means its Initialize and Finalize both succeeded.
    ASSERT_EQ(read(m_toParent[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'K');

    LoadedModule module(QXK_P11_FAKEMGR_MODULE);
    ASSERT_TRUE(module.Loaded()) << dlerror();
    CK_FUNCTION_LIST* functions = module.Functions();
    ASSERT_NE(functions, nullptr);
    ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
    // Takes the lock: the child, still running, must have released it.
    EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);

    char go = 'G';
    ASSERT_EQ(write(m_toChild[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(m_child, &status, 0), m_child);
    // Cleared once reaped, so TearDown does not signal a pid that may have been reused.
    m_child = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
