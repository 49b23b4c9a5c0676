// A privileged program (setuid root, as a login or a screen locker that loads the libraries)
// follows none of the folders its caller's environment names: it takes root's own, as root
// without any environment does, and writes nothing where the caller pointed. The same
// program without the setuid bit follows them all, so each variable is seen to count.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/IsolatedUserObjects.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kCaller = 65534;

struct Environment {
    const char* name;
    std::vector<const char*> variables;  // each names <chosen>/<variable>
};

const Environment kEnvironments[] = {
    {"Hooks",
     {"QXK_HID_DEVICE_FOLDER", "QXK_BROADCAST_ROOT", "QXK_CERT_ROOT", "QXK_REGISTRY_ROOT",
      "TMPDIR"}},
    {"UserFolders", {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}},
    {"Home", {"HOME"}},
};

void PrintTo(const Environment& e, std::ostream* out) { *out << e.name; }

constexpr const char* kPrefix = "chosen_";

// What the runs printed, and what they left where the caller pointed.
struct Runs {
    std::string plainWithout;  // root, no environment at all
    std::string setuid;        // the caller, through the setuid program
    bool chosenEmptyAfterSetuid = false;
    std::string plainWith;  // root, the caller's environment
};

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool IsEmptyTree(const fs::path& folder) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (!it->is_directory()) return false;
    return !error;
}

class PrivilegedCallerTest : public testing::TestWithParam<Environment> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a setuid program of root's";
        ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
    }

    std::string Root() const { return m_folder.Path().string(); }
    fs::path Chosen() const { return m_folder.Path() / "chosen"; }
    fs::path Program() const { return m_folder.Path() / "bin" / "chosen_folders"; }

    // The caller's variables, each naming a folder of root's own: a caller names folders it
    // cannot write itself for the privileged program to use.
    std::string CallerEnvironment(const Environment& e) const {
        std::string words = std::string("QXK_NAME_PREFIX=") + kPrefix + " ";
        for (const char* variable : e.variables) {
            const fs::path folder = Chosen() / variable;
            fs::create_directories(folder);
            words += std::string(variable) + "='" + folder.string() + "' ";
        }
        return words;
    }

    // In a child isolated from the machine's named objects and temporary folder: the program
    // in a folder of its own that lets it run setuid.
    int RunAll(const Environment& e) {
        if (!IsolateUserObjects(Root(), {{0, Root() + "/roothome"}, {kCaller, Root() + "/caller"}}))
            return 1;
        const fs::path bin = Program().parent_path();
        std::error_code error;
        if (!fs::create_directory(bin, error) ||
            ::mount("tmpfs", bin.c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0 ||
            !fs::copy_file(QXK_CHOSEN_FOLDERS_PROGRAM, Program(), error))
            return 2;
        const std::string caller = CallerEnvironment(e);
        const std::string run = "env -i ASAN_OPTIONS=detect_leaks=0 ";
        const std::string program = "'" + Program().string() + "'";
        const std::string asCaller = "/usr/bin/setpriv --reuid=" + std::to_string(kCaller) +
                                     " --regid=" + std::to_string(kCaller) + " --clear-groups ";
        if (::chmod(Program().c_str(), 0755) != 0) return 3;
        const CommandOutput without = RunCommand(run + program);
        if (::chmod(Program().c_str(), 04755) != 0) return 4;
        const CommandOutput setuid = RunCommand(run + caller + asCaller + program);
        const bool chosenEmpty = IsEmptyTree(Chosen());
        if (::chmod(Program().c_str(), 0755) != 0) return 5;
        const CommandOutput with = RunCommand(run + caller + program);
        std::ofstream(Root() + "/without") << without.status << '\n' << without.text;
        std::ofstream(Root() + "/setuid") << setuid.status << '\n' << setuid.text;
        std::ofstream(Root() + "/with") << with.status << '\n' << with.text;
        std::ofstream(Root() + "/chosenEmpty") << chosenEmpty;
        return 0;
    }

    TempFolder m_folder;
};

}  // namespace

TEST_P(PrivilegedCallerTest, ASetuidProgramFollowsNoFolderItsCallerNames) {
    const Environment& e = GetParam();
    ChildProcess isolated([&] { return RunAll(e); });
    ASSERT_EQ(isolated.Wait(), 0);
    const std::string without = ReadFile(m_folder.Path() / "without");
    const std::string setuid = ReadFile(m_folder.Path() / "setuid");
    const std::string with = ReadFile(m_folder.Path() / "with");
    ASSERT_TRUE(without.starts_with("0\n")) << without;
    EXPECT_EQ(setuid, without);
    EXPECT_EQ(setuid.find(Chosen().string()), std::string::npos);
    EXPECT_EQ(setuid.find(kPrefix), std::string::npos);
    EXPECT_EQ(ReadFile(m_folder.Path() / "chosenEmpty"), "1")
        << "the setuid program wrote where its caller pointed";

    // Each variable counts where the program may follow it.
    ASSERT_TRUE(with.starts_with("0\n")) << with;
    EXPECT_NE(with.find(kPrefix), std::string::npos);
    for (const char* variable : e.variables) {
        const fs::path folder = Chosen() / variable;
        EXPECT_TRUE(with.find(folder.string()) != std::string::npos || !IsEmptyTree(folder))
            << variable << " is not followed:\n"
            << with;
    }
}

INSTANTIATE_TEST_SUITE_P(Environments, PrivilegedCallerTest, testing::ValuesIn(kEnvironments),
                         [](const testing::TestParamInfo<Environment>& info) {
                             return info.param.name;
                         });
