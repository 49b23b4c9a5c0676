// One certificate manager per user, between this process as the first instance and the
// built program started beside it: a second start raises the first and hands it its
// "/changepin:" command by the instance's name, whatever caption its language gives it,
// and once the first has exited a new start is a first instance itself, wherever the
// channel's folder lies.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "manager/ChangePinDlg.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerDlg.h"
#include "manager/ManagerInstance.h"
#include "manager/ManagerTextIds.h"
#include "manager/ModalAnswer.h"
#include "manager/ProgramFolder.h"
#include "manager/RecordingPrompter.h"
#include "manager/ScriptedModule.h"
#include "manager/TokenManager.h"
#include "pkcs11/ModuleEnvironment.h"
#include "platform/BroadcastFolder.h"
#include "support/BroadcastCapture.h"
#include "support/IsolatedUserObjects.h"
#include "support/Screenshot.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr const char* kSerial = "ALPHA-SERIAL-001";
constexpr int kProgramWaitMs = 60000;
// Bound for what a window in this process does on its own once its events run.
constexpr int kWindowWaitMs = 5000;

struct ChannelCase {
    const char* name;
    ChannelPlace place;
    std::size_t minLength;
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

class ManagerInstanceTest : public testing::TestWithParam<ChannelCase> {
protected:
    void SetUp() override {
        TheScript() = {};
        ASSERT_EQ(m_folder.Select(2052), 0);
        TheScript().tokens[1].label = "Alpha";
        TheScript().tokens[1].serial = kSerial;
        ASSERT_NO_FATAL_FAILURE(OpenFirstInstance(CKR_OK));
    }

    // This process's window as the first instance, over a module that starts with that status.
    void OpenFirstInstance(CK_RV started) {
        m_dialog.reset();
        m_manager = std::make_unique<CTokenManager>();
        TheScript().initializeStatus = started;
        ASSERT_EQ(m_manager->LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), started);

        QXR status = QXR_FAILED;
        std::unique_ptr<CBroadcastReceiver> receiver = OpenInstanceReceiver(&status);
        ASSERT_EQ(status, QXR_OK);
        m_dialog = std::make_unique<CQXKManagerDlg>(m_manager.get(), &m_prompter);
        m_dialog->KeepReceiver(std::move(receiver));
        m_dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
    }

    void TearDown() override {
        m_dialog.reset();
        m_manager.reset();
    }

    // The built program with the argument (none when empty) and the locale, offscreen.
    std::unique_ptr<QProcess> Start(const std::string& argument, const char* locale = "C") {
        auto process = std::make_unique<QProcess>();
        process->setProgram(QXK_MANAGER_PROGRAM);
        if (!argument.empty()) process->setArguments({QString::fromStdString(argument)});
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LC_ALL", locale);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start();
        EXPECT_TRUE(process->waitForStarted(kProgramWaitMs));
        return process;
    }

    // Runs the program to its end; true when it ended by itself with status 0.
    bool RunToEnd(const std::string& argument, const char* locale = "C") {
        const std::unique_ptr<QProcess> process = Start(argument, locale);
        return process->waitForFinished(kProgramWaitMs) &&
               process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    }

    std::vector<std::string> PromptTexts() const {
        std::vector<std::string> texts;
        for (const PromptRecord& prompt : m_prompter.Prompts()) texts.push_back(prompt.text);
        return texts;
    }

    // Where the channel lies, as the case has it.
    ScopedBroadcastRoot m_broadcastRoot{GetParam().place, GetParam().minLength};
    // What the program's own module would see: no key, a registry of the test's own.
    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::None};
    ProgramFolder m_folder;
    CRecordingPrompter m_prompter;
    std::unique_ptr<CTokenManager> m_manager;
    std::unique_ptr<CQXKManagerDlg> m_dialog;
};

constexpr uid_t kUser = 4243;
constexpr uid_t kSquatter = 65534;
constexpr int kPollMs = 20;

// The built program run by a child of this process, as its user, offscreen; killed when the
// object goes while it still runs, or when this process ends.
class ManagerRun {
public:
    explicit ManagerRun(const std::string& argument) {
        m_pid = ::fork();
        if (m_pid != 0) return;
        std::vector<char*> words{const_cast<char*>(QXK_MANAGER_PROGRAM)};
        if (!argument.empty()) words.push_back(const_cast<char*>(argument.c_str()));
        words.push_back(nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execv(QXK_MANAGER_PROGRAM, words.data());
        ::_exit(127);
    }
    ~ManagerRun() {
        if (!m_bEnded && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ManagerRun(const ManagerRun&) = delete;
    ManagerRun& operator=(const ManagerRun&) = delete;

    bool Running() { return m_pid > 0 && !_Ended(); }

    // True when it ends by itself with status 0 within a generous bound.
    bool EndsCleanly() {
        for (int waited = 0; waited < kProgramWaitMs && Running(); waited += kPollMs)
            ::usleep(kPollMs * 1000);
        return m_bEnded && m_bClean;
    }

    // True when it holds the instance's name, and so answers copy-data sent by it, within a
    // generous bound.
    bool TakesTheName() {
        for (int waited = 0; waited < kProgramWaitMs && Running(); waited += kPollMs) {
            if (CBroadcastChannel::SendCopyData(kManagerInstanceName, 0, nullptr, 0) == QXR_OK)
                return true;
            ::usleep(kPollMs * 1000);
        }
        return false;
    }

private:
    bool _Ended() {
        int status = 0;
        if (!m_bEnded && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_bEnded = true;
            m_bClean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return m_bEnded;
    }

    pid_t m_pid = -1;
    bool m_bEnded = false;
    bool m_bClean = false;
};

// Makes this process a user whose object folder's name another user took before the user's
// first program, in a namespace of its own, with no runtime folder: the channel then lies in
// the object folder in the home's .cache. The user's programs find no key.
bool BecomeUserWithObjectsInCache(const std::string& testFolder, const std::string& home) {
    const std::string squatted = "/dev/shm/qxk40652." + std::to_string(kUser);
    if (!IsolateUserObjects(testFolder, {{kUser, home}}) || ::mkdir(squatted.c_str(), 0777) != 0 ||
        ::chown(squatted.c_str(), kSquatter, kSquatter) != 0)
        return false;
    for (const char* variable :
         {"XDG_RUNTIME_DIR", "QXK_BROADCAST_ROOT", "QXK_REGISTRY_ROOT", "QXK_CERT_ROOT"})
        ::unsetenv(variable);
    const std::string noKeys = home + "/hid";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", home.c_str(), 1);
    ::setenv("QXK_HID_DEVICE_FOLDER", noKeys.c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return ::setgroups(0, nullptr) == 0 && ::setgid(kUser) == 0 && ::setuid(kUser) == 0 &&
           ::mkdir(noKeys.c_str(), 0700) == 0;
}

}  // namespace

TEST_P(ManagerInstanceTest, ASecondStartEndsAtOnceAndRaisesTheFirst) {
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.isActiveWindow(); }, kWindowWaitMs))
        << "the other window never became active";
    m_dialog->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_dialog->isMinimized(); }, kWindowWaitMs))
        << "the manager's window never became minimized";

    EXPECT_TRUE(RunToEnd(""));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_dialog->isActiveWindow(); }, kWindowWaitMs))
        << "the second start never raised the first's window";
    EXPECT_FALSE(m_dialog->isMinimized());
    EXPECT_THAT(PromptTexts(), IsEmpty());
    EXPECT_TRUE(RunToEnd("--anything-else"));
    EXPECT_THAT(PromptTexts(), IsEmpty()) << "an argument without the prefix is no command";
}

// A first instance that found no room for the library's shared objects lists no key: a second
// start makes it look again, and say again why when there is still no room.
TEST_P(ManagerInstanceTest, ASecondStartListsTheKeysOfAFirstThatFoundNoRoom) {
    ASSERT_NO_FATAL_FAILURE(OpenFirstInstance(CKR_HOST_MEMORY));
    std::string noRoom;
    LoadLanguageText("IDS_NO_SHARED_MEMORY_MSG", IDS_NO_SHARED_MEMORY_MSG, &noRoom);
    ASSERT_TRUE(QTest::qWaitFor([&] { return PromptTexts().size() == 1; }, kProgramWaitMs));
    auto* tree = m_dialog->findChild<QTreeWidget*>("keyTree");
    const struct {
        const char* name;
        CK_RV started;
        std::size_t prompts;
        int keys;
    } cases[] = {
        {"StillNoRoom", CKR_HOST_MEMORY, 2, 0},
        {"RoomFreed", CKR_OK, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TheScript().initializeStatus = c.started;
        EXPECT_TRUE(RunToEnd(""));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return PromptTexts().size() == c.prompts &&
                       tree->topLevelItem(0)->childCount() == c.keys;
            },
            kProgramWaitMs));
    }
    EXPECT_THAT(PromptTexts(), ElementsAre(noRoom, noRoom));
    ASSERT_EQ(tree->topLevelItem(0)->childCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0).toStdString(), "Alpha");
}

TEST_P(ManagerInstanceTest, AChangePinStartShowsTheTipAndTheChangePinDialogOfTheFirst) {
    std::string tokenInfo;
    ModalAnswer<CChangePinDlg> answer([&](CChangePinDlg* dialog) {
        tokenInfo = dialog->findChild<QLabel*>("infoLabel")->text().toStdString();
        SaveScreenshot(dialog);
        dialog->reject();
    });
    // Another language, so another caption than this instance's.
    EXPECT_TRUE(RunToEnd(std::string("/changepin:") + kSerial, "en_US.UTF-8"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.Seen() == 1; }, kWindowWaitMs))
        << "change-PIN dialogs seen: " << answer.Seen();
    std::string tip;
    LoadLanguageText("IDS_DEFAULT_PIN_TIP", IDS_DEFAULT_PIN_TIP, &tip);
    EXPECT_THAT(PromptTexts(), ElementsAre(tip));
    EXPECT_THAT(tokenInfo, testing::HasSubstr("Alpha"));
}

TEST_P(ManagerInstanceTest, AfterExitANewStartIsAFirstInstance) {
    QTest::mouseClick(m_dialog->findChild<QPushButton*>("exitButton"), Qt::LeftButton);
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);

    const std::unique_ptr<QProcess> process = Start("");
    // It takes the name and keeps running with its own window.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return CBroadcastChannel::SendCopyData(kManagerInstanceName, 0, nullptr, 0) == QXR_OK ||
                   process->state() != QProcess::Running;
        },
        kProgramWaitMs))
        << "the new start never took the name";
    EXPECT_EQ(process->state(), QProcess::Running);
    process->kill();
    EXPECT_TRUE(process->waitForFinished(kProgramWaitMs));
}

TEST_P(ManagerInstanceTest, EscapeEndsTheDialogAndGivesUpTheName) {
    QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
    QXR status = QXR_FAILED;
    const std::unique_ptr<CBroadcastReceiver> receiver = OpenInstanceReceiver(&status);
    EXPECT_EQ(status, QXR_OK);
}

// The channel's folder of the test's own, and the default one in a runtime folder whose path
// leaves no room for the instance's name beside it in a socket address.
INSTANTIATE_TEST_SUITE_P(
    Channels, ManagerInstanceTest,
    testing::Values(ChannelCase{"OwnFolder", ChannelPlace::Root, 0},
                    ChannelCase{"LongRuntimeFolder", ChannelPlace::RuntimeFolder, 60}),
    [](const testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

// The channel in the home's .cache, whose path leaves no room for the instance's name in a
// socket address: the first instance still holds the name, a second start hands it its
// command and ends, and once the first has gone a start is a first instance itself.
TEST(ManagerInstanceInCacheTest, ASecondStartHandsItsCommandToTheFirstAndEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempFolder folder;
    const std::string root = folder.Path().string();
    const std::string home = root + "/home";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    ChildProcess user([&] {
        if (!BecomeUserWithObjectsInCache(root, home)) return 1;
        std::string channel;
        if (BroadcastFolder(true, &channel) != QXR_OK || channel.rfind(home + "/.cache/", 0) != 0)
            return 2;
        QXR status = QXR_FAILED;
        std::unique_ptr<CBroadcastReceiver> first = OpenInstanceReceiver(&status);
        if (status != QXR_OK) return 3;
        const std::string command = std::string("/changepin:") + kSerial;
        if (!ManagerRun(command).EndsCleanly()) return 4;
        std::vector<std::string> commands;
        first->Dispatch([&](const ChannelMessage& message) {
            if (message.kind == ChannelMessageKind::CopyData)
                commands.emplace_back(message.data.begin(), message.data.end());
        });
        if (commands != std::vector<std::string>{command}) return 5;

        first.reset();
        ManagerRun program("");
        if (!program.TakesTheName()) return 6;
        if (!ManagerRun("").EndsCleanly()) return 7;
        return program.Running() ? 0 : 8;
    });
    EXPECT_EQ(user.Wait(), 0);
}
