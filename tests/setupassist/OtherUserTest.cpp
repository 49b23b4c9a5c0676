/*
 * Checks, as root, that a process under another uid can neither kill root's processes through
 * SXA_KillProcess nor rewrite the pending-rename value through
 * SXA_CleanPendingFileRenameOperations. The fixture makes the registry root folder readable but
 * not writable by others and creates the Session Manager key. A forked child then drops to the
 * other uid and calls both exports. Root afterwards checks that the process survived, the value is
 * unchanged, and root itself can still kill by name.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "setupassist/SetupAssistLibrary.h"
#include "setupassist/Sleepers.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace {

// Used as both the uid and the gid that the child switches to.
constexpr uid_t kOtherUser = 65534;
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kPendingRenames = "PendingFileRenameOperations";

class SetupAssistOtherUser : public testing::Test {
protected:
    void SetUp() override {
        // Switching to another uid needs root, so the test is skipped for any other user.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        ASSERT_TRUE(m_library.Loaded()) << dlerror();
        // The machine's settings as installed: everyone reads them, root alone writes.
        ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, kSessionManager, &m_key), ERROR_SUCCESS);
    }

    ScopedRegistryRoot m_root;
    SetupAssistLibrary m_library;
    Sleepers m_sleepers;
    CRegKey m_key;
};

}  // namespace

TEST_F(SetupAssistOtherUser, RootsProcessesAndPendingRenamesAreOutOfAnotherUsersReach) {
    const std::string refused = Sleepers::UniqueName("refused");
    const std::string later = Sleepers::UniqueName("later");
    ASSERT_TRUE(m_sleepers.Start(refused, 1));
    ASSERT_TRUE(m_sleepers.Start(later, 1));
    // A one-entry list holding "/qxk" and its terminators, which a clean with "qxk" that was
    // allowed would remove.
    const RegValue pending{REG_MULTI_SZ, {'/', 'q', 'x', 'k', 0, 0, 0}};
    ASSERT_EQ(m_key.SetValue(kPendingRenames, pending), ERROR_SUCCESS);

    ChildProcess other([&] {
        // Groups and gid are dropped before setuid, because afterwards the child may no longer
        // change them; any failure exits with 1 before either export is called.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            return 1;
        // Found by its command line, as the executable of another user's process is hidden.
        if (m_library.KillProcess((refused + ";" + later).c_str()) != 1) return 2;
        if (m_library.CleanPendingFileRenameOperations("qxk") != ERROR_ACCESS_DENIED) return 3;
        return 0;
    });
    // 0 means both calls were refused as expected; 1, 2 or 3 names the step that didn't hold.
    ASSERT_EQ(other.Wait(), 0);

    // Still alive until EndingSignals, so it died of SIGTERM.
    EXPECT_EQ(m_sleepers.EndingSignals(refused), std::vector<int>{SIGTERM});
    RegValue value;
    EXPECT_EQ(m_key.QueryValue(kPendingRenames, &value), ERROR_SUCCESS);
    EXPECT_EQ(value, pending);

    // later came after refused in the child's list; root killing it now shows it was still
    // running.
    EXPECT_EQ(m_library.KillProcess(later.c_str()), 0);
    EXPECT_EQ(m_sleepers.EndingSignals(later), std::vector<int>{SIGKILL});
}
