/*
 * Starts the plain and Qt-core host programs as child processes and judges each run by its exit
 * code alone. Each child gets a private registry root, the test's temporary folder and, only when
 * asked, an offscreen display. SetUp first points the library's log at a folder inside that
 * temporary folder through the registry, so a run can be checked for writing nothing there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

extern char** environ;

namespace {

// Runs a host program in an environment of the test's own: its registry and temporary
// folder, and a display only when asked for.
class HostProgram : public testing::Test {
protected:
    enum class Display { Offscreen, None };

    void SetUp() override {
        CRegKey key;
        // This key says where the library's log goes; writing it gives the empty-folder check
        // below something to test.
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine,
                                  "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\QXUI", &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(key.SetValue("LogFolder", RegValue::String(LogFolder().string())), ERROR_SUCCESS);
    }
    std::filesystem::path LogFolder() const { return m_folder.Path() / "logs"; }

    int Run(std::vector<std::string> arguments, Display display) {
        std::vector<std::string> variables;
        for (char** variable = environ; *variable; ++variable) {
            const std::string text = *variable;
            const std::string name = text.substr(0, text.find('='));
            // Drops the inherited variables that would choose a display, registry or temporary
            // folder, so only those added below apply; with Display::None no display variable is
            // left at all.
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" &&
                name != "QXK_REGISTRY_ROOT" && name != "TMPDIR")
                variables.push_back(text);
        }
        if (display == Display::Offscreen) variables.push_back("QT_QPA_PLATFORM=offscreen");
        variables.push_back("QXK_REGISTRY_ROOT=" + m_registry.Path().string());
        variables.push_back("TMPDIR=" + m_folder.Path().string());

        // The lambda is what the child runs; argv and envp point into the strings of arguments and
        // variables, which outlive the child because Wait returns first.
        ChildProcess child([&] {
            std::vector<char*> argv;
            for (std::string& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (std::string& variable : variables) envp.push_back(variable.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            // Returned only when execve fails, so a host that cannot be started gives 127 rather
            // than 0.
            return 127;
        });
        return child.Wait();
    }

    ScopedRegistryRoot m_registry;
    TempFolder m_folder;
};

TEST_F(HostProgram, AProgramWithoutQtGetsItsDialogAndTheLogWritesNothing) {
    EXPECT_EQ(Run({QXK_SAFEUI_PLAIN_HOST, QXK_SAFEUI_MODULE, "modal"}, Display::Offscreen), 0);
    ASSERT_TRUE(std::filesystem::is_directory(LogFolder())) << "the log was configured";
    // The folder exists but must stay empty: loading the library and showing the dialog writes no
    // log.
    EXPECT_TRUE(std::filesystem::is_empty(LogFolder()));
}

TEST_F(HostProgram, AModelessDialogRunsModallyWhereNothingElseRunsTheEvents) {
    EXPECT_EQ(Run({QXK_SAFEUI_PLAIN_HOST, QXK_SAFEUI_MODULE, "modeless"}, Display::Offscreen), 0);
}

// Qt would end such a process (exit code 134) were it asked for a window.
TEST_F(HostProgram, WithoutADisplayTheAnswerIsNullAndTheProgramLives) {
    EXPECT_EQ(Run({QXK_SAFEUI_PLAIN_HOST, QXK_SAFEUI_MODULE, "nodisplay"}, Display::None), 0);
}

TEST_F(HostProgram, AnApplicationWithoutWidgetsGetsNull) {
    // The core host takes no mode argument, and exit code 0 is its own verdict on the run.
    EXPECT_EQ(Run({QXK_SAFEUI_CORE_HOST, QXK_SAFEUI_MODULE}, Display::Offscreen), 0);
}

}  // namespace
