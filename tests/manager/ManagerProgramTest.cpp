// The certificate manager's run in this process, offscreen, with its module beside it, over
// a virtual key served as /dev/hidraw0 holding a certificate: the tree shows the key and the
// certificate, log-in shows on the key, the key pulled out leaves the tree and comes back
// when served again, also when put back at once, and a change another process makes on the
// key shows after its broadcast; a key another PKCS#11 program holds while stopped, over a
// second start, is listed again once that program goes on. Needs a private namespace; the
// test is skipped without one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manager/LanguageTexts.h"
#include "manager/ManagerDlg.h"
#include "manager/ManagerProgram.h"
#include "manager/ManagerTextIds.h"
#include "manager/ModalAnswer.h"
#include "manager/VerifyPinDlg.h"
#include "pkcs11/FormattedKeys.h"
#include "platform/UILanguage.h"
#include "support/ChildProcess.h"
#include "support/FullSharedMemory.h"
#include "support/Screenshot.h"
#include "support/StopWhileHolding.h"
#include "support/TestCertificates.h"

using testing::EndsWith;
using testing::StartsWith;

namespace {

constexpr const char* kLabel = "Manager";
// Bound for what the key and the countdown need to show in the tree.
constexpr int kTreeWaitMs = 30000;
// The same while another process holds the key: each look at it waits 10 s for the key.
constexpr int kHeldTreeWaitMs = 90000;
constexpr const char* kNode = "/dev/hidraw0";
// Long enough for several looks at a key another process holds.
constexpr int kHeldLooksMs = 5000;

// In a child of the manager's process: its module started afresh, a session on the key, and
// random numbers asked of the key until the child is killed, having told once it got some.
int AskTheKeyUntilKilled(SignalPipe* asking) {
    LoadedModule module((std::string(QXK_MANAGER_FOLDER) + "/libqxk40652_p11.so").c_str());
    CK_FUNCTION_LIST* f = module.Functions();
    if (!f) return 1;
    f->C_Finalize(nullptr);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    if (f->C_Initialize(nullptr) != CKR_OK || f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK ||
        count != 1 ||
        f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 2;
    for (bool told = false;;) {
        CK_BYTE random[16];
        if (f->C_GenerateRandom(session, random, sizeof random) == CKR_OK && !told) {
            asking->Signal();
            told = true;
        }
    }
}

class ManagerProgram : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel));
        m_root = MakeTestCert({.subject = {{"CN", "Program Root"}}, .authority = true});
        m_user = MakeTestCert({.subject = {{"CN", "Program User"}}}, &m_root);
        ASSERT_NO_FATAL_FAILURE(WriteCertificate(m_user, "user.der", "--id 10 --label user"));
    }

    void WriteCertificate(const TestCert& certificate, const char* file, const char* arguments) {
        const std::string path = Folder() + "/" + file;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(certificate.der.data()),
                   static_cast<std::streamsize>(certificate.der.size()));
        const Output written =
            Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' --login --pin " +
                kUserPin + " --write-object " + path + " --type cert " + arguments);
        ASSERT_EQ(written.status, 0) << written.text;
    }

    // The error lines the manager and its module wrote, in every process of the test.
    std::vector<std::string> ErrorLines() const {
        std::vector<std::string> lines;
        const std::string folder = Path("tmp/QXK40652Log-" + std::to_string(::geteuid()));
        for (const std::string module : {"QXK40652_Manager", "QXK40652_P11"}) {
            std::ifstream in(folder + "/" + module + "_0.log");
            for (std::string line; std::getline(in, line);)
                if (line.find(" ERR ") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    static std::string Text(const char* key, std::uint32_t id) {
        std::string text;
        LoadLanguageText(key, id, &text);
        return text;
    }

    // What the test does with the manager's window while it runs.
    void Drive(CQXKManagerDlg* dialog) {
        // The desktop finds the window's menu entry, and with it the name and icon to show.
        EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), "qxk40652-manager");
        // The window shows the program's own icon, which Qt can draw from its SVG.
        EXPECT_EQ(dialog->windowIcon().cacheKey(), QGuiApplication::windowIcon().cacheKey());
        EXPECT_FALSE(dialog->windowIcon().pixmap(48, 48).isNull());
        auto* tree = dialog->findChild<QTreeWidget*>("keyTree");
        ASSERT_NE(tree, nullptr);
        QTreeWidgetItem* root = tree->topLevelItem(0);
        ASSERT_EQ(root->childCount(), 1);
        EXPECT_THAT(root->child(0)->text(0).toStdString(), StartsWith(kLabel));
        ASSERT_EQ(root->child(0)->childCount(), 1);
        EXPECT_EQ(root->child(0)->child(0)->text(0).toStdString(), "Program User");
        SaveScreenshot(dialog, "Key");

        ModalAnswer<CVerifyPinDlg> login([](CVerifyPinDlg* pinDialog) {
            QTest::keyClicks(pinDialog->findChild<QLineEdit*>("pinEdit"), kUserPin);
            pinDialog->accept();
        });
        tree->setCurrentItem(root->child(0));
        QTest::mouseClick(dialog->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
        EXPECT_THAT(root->child(0)->text(0).toStdString(),
                    EndsWith(" (" + Text("IDS_LOGIN_STATUS", IDS_LOGIN_STATUS) + ")"));
        SaveScreenshot(dialog, "LoggedIn");

        m_keys[0].Stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return root->childCount() == 0; }, kTreeWaitMs))
            << "the pulled key stays in the tree";
        EXPECT_EQ(dialog->Countdown(), 0) << "the refresh that found the change ended it";
        SaveScreenshot(dialog, "Pulled");

        std::string fault;
        ASSERT_TRUE(m_keys[0].Start(QXK_VIRTUALKEY_PROGRAM, Folder() + "/key0.state",
                                    "/dev/hidraw0", {}, &fault))
            << fault;
        ASSERT_TRUE(QTest::qWaitFor([&] { return root->childCount() == 1; }, kTreeWaitMs))
            << "the key served again never came back";
        EXPECT_TRUE(QTest::qWaitFor([&] { return root->child(0)->childCount() == 1; }, kTreeWaitMs))
            << "the key's certificate never showed again";
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->Countdown() == 0; }, kTreeWaitMs))
            << "countdown left: " << dialog->Countdown();

        // Pulled and put back within 20, 50 and 100 ms, the key's server running on: the key
        // is in the tree once the notices are handled, whatever it answered while it came
        // back.
        for (int awayMs : {20, 50, 100}) {
            SCOPED_TRACE(awayMs);
            m_keys[0].Unbind();
            QTest::qSleep(awayMs);
            ASSERT_TRUE(m_keys[0].Rebind(&fault)) << fault;
            EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->Countdown() > 0; }, kTreeWaitMs))
                << "no countdown started";
            EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->Countdown() == 0; }, kTreeWaitMs))
                << "countdown left: " << dialog->Countdown();
            ASSERT_EQ(root->childCount(), 1);
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return root->child(0)->childCount() == 1; }, kTreeWaitMs))
                << "the key's certificate never showed again";
        }
        SaveScreenshot(dialog, "PutBack");

        // pkcs11-tool's module tells the other programs after it wrote the certificate.
        ASSERT_NO_FATAL_FAILURE(WriteCertificate(m_root, "root.der", "--id 99 --label root"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return root->child(0)->childCount() == 2; }, kTreeWaitMs))
            << "the certificate another program wrote never showed";
        SaveScreenshot(dialog, "Broadcast");
    }

    // The manager started again while a stopped program holds the key: the running one's look
    // leaves the key out, and lists it again once the holder goes on.
    void HoldOverASecondStart(CQXKManagerDlg* dialog) {
        QTreeWidgetItem* root = dialog->findChild<QTreeWidget*>("keyTree")->topLevelItem(0);
        ASSERT_EQ(root->childCount(), 1);
        SignalPipe asking;
        ChildProcess holder([&asking] { return AskTheKeyUntilKilled(&asking); });
        ASSERT_TRUE(asking.WaitForSignal());
        ASSERT_TRUE(StopWhileHolding(holder.Pid(), kNode));

        QProcess second;
        second.start(QString(QXK_MANAGER_FOLDER) + "/QXKManager", {});
        EXPECT_TRUE(second.waitForFinished(kTreeWaitMs));
        EXPECT_EQ(second.exitCode(), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return root->childCount() == 0; }, kHeldTreeWaitMs))
            << "the key that did not answer stays listed";
        EXPECT_GT(dialog->Countdown(), 0) << "nothing looks at the key again";
        SaveScreenshot(dialog, "Held");
        // The looks again while the holder stays stopped add no error line to the one that
        // said the key is kept; one more says it is free again.
        const std::vector<std::string> saidKept = ErrorLines();
        EXPECT_EQ(saidKept.size(), 1u) << testing::PrintToString(saidKept);
        QTest::qWait(kHeldLooksMs);
        EXPECT_EQ(ErrorLines(), saidKept);

        ASSERT_EQ(::kill(holder.Pid(), SIGCONT), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return root->childCount() == 1; }, kHeldTreeWaitMs))
            << "the key never came back";
        EXPECT_THAT(root->child(0)->text(0).toStdString(), StartsWith(kLabel));
        EXPECT_TRUE(QTest::qWaitFor([&] { return root->child(0)->childCount() == 1; }, kTreeWaitMs))
            << "the key's certificate never showed again";
        SaveScreenshot(dialog, "ListedAgain");
        const std::vector<std::string> saidFree = ErrorLines();
        ASSERT_EQ(saidFree.size(), saidKept.size() + 1) << testing::PrintToString(saidFree);
        EXPECT_THAT(saidFree.back(), testing::EndsWith(" is free again."));
        EXPECT_EQ(holder.Kill(), 128 + SIGKILL) << "the holder ended on its own";
    }

    ScopedCertRoot m_certRoot;
    ScopedVariable m_broadcastRoot{"QXK_BROADCAST_ROOT", Folder()};
    TestCert m_root, m_user;
};

}  // namespace

TEST_F(ManagerProgram, FollowsTheKeyItsLoginRemovalAndAnotherProgramsChange) {
    bool driven = false;
    ModalAnswer<CQXKManagerDlg> run([&](CQXKManagerDlg* dialog) {
        if (!driven) {
            driven = true;
            Drive(dialog);
        }
        QTest::mouseClick(dialog->findChild<QPushButton*>("exitButton"), Qt::LeftButton);
    });
    EXPECT_EQ(RunCertificateManager(QXK_MANAGER_FOLDER, {}, LANG_ID_ENGLISH_US), 0);
    EXPECT_TRUE(driven);
}

// A PKCS#11 program stopped (Ctrl-Z) while it holds the key, and the manager started again.
TEST_F(ManagerProgram, AKeyHeldOverASecondStartIsListedAgainOnceItsHolderGoesOn) {
    bool driven = false;
    ModalAnswer<CQXKManagerDlg> run([&](CQXKManagerDlg* dialog) {
        if (!driven) {
            driven = true;
            HoldOverASecondStart(dialog);
        }
        QTest::mouseClick(dialog->findChild<QPushButton*>("exitButton"), Qt::LeftButton);
    });
    EXPECT_EQ(RunCertificateManager(QXK_MANAGER_FOLDER, {}, LANG_ID_ENGLISH_US), 0);
    EXPECT_TRUE(driven);
}

namespace {

struct LanguageCase {
    const char* name;
    const char* tag;  // null: no language file, the built-in texts
    std::uint16_t languageId;
};

void PrintTo(const LanguageCase& c, std::ostream* out) { *out << c.name; }

class ManagerProgramWithoutRoom : public ManagerProgram,
                                  public testing::WithParamInterface<LanguageCase> {
protected:
    // The module beside the program, and the case's language file alone.
    std::string ProgramFolder() const {
        const std::filesystem::path folder = Folder() + "/program";
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(QXK_P11_MODULE, folder / "libqxk40652_p11.so");
        if (GetParam().tag) {
            const std::string file = std::string("QXKManager_p11_") + GetParam().tag + ".usl";
            std::filesystem::copy_file(std::string(QXK_MANAGER_FOLDER) + "/" + file, folder / file);
        }
        return folder.string();
    }

    // Room freed, the program started again: the running one lists the key.
    void ListAfterASecondStart(CQXKManagerDlg* dialog, const ScopedFullSharedMemory& sharedMemory) {
        QTreeWidgetItem* root = dialog->findChild<QTreeWidget*>("keyTree")->topLevelItem(0);
        EXPECT_EQ(root->childCount(), 0);
        ASSERT_TRUE(sharedMemory.Free());
        QProcess second;
        second.start(QString(QXK_MANAGER_FOLDER) + "/QXKManager", {});
        EXPECT_TRUE(second.waitForFinished(kTreeWaitMs));
        EXPECT_EQ(second.exitCode(), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return root->childCount() == 1; }, kTreeWaitMs));
        EXPECT_THAT(root->child(0)->text(0).toStdString(), StartsWith(kLabel));
        SaveScreenshot(dialog, "Listed");
    }

    // The window as the user sees it, with the box over its middle.
    static void SaveBoxOverWindow(QWidget* box, QWidget* window) {
        QPixmap picture = WithTitleBar(window->grab(), window->windowTitle());
        const QPixmap boxPicture = WithTitleBar(box->grab(), box->windowTitle());
        QPainter painter(&picture);
        painter.drawPixmap((picture.width() - boxPicture.width()) / 2,
                           (picture.height() - boxPicture.height()) / 2, boxPicture);
        painter.end();
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        const QString name =
            QString("%1.%2-Box").arg(test->test_suite_name(), test->name()).replace('/', '_');
        ASSERT_TRUE(QDir().mkpath(QXK_SCREENSHOT_DIR));
        EXPECT_TRUE(picture.save(QString(QXK_SCREENSHOT_DIR) + "/" + name + ".png"));
    }
};

}  // namespace

// With /dev/shm full the window, in its language, says why it lists no key; once room is
// freed, starting the program again makes the running one list the key.
TEST_P(ManagerProgramWithoutRoom, ASecondStartListsTheKeyOnceThereIsRoom) {
    const std::string programFolder = ProgramFolder();
    const ScopedFullSharedMemory sharedMemory;
    ASSERT_TRUE(sharedMemory.Full());
    std::string labelBehindTheBox;
    int boxes = 0;
    ModalAnswer<QMessageBox> box([&](QMessageBox* message) {
        ++boxes;
        EXPECT_EQ(message->text().toStdString(),
                  Text("IDS_NO_SHARED_MEMORY_MSG", IDS_NO_SHARED_MEMORY_MSG));
        // Over the manager's window.
        if (auto* label = message->parentWidget()->findChild<QLabel*>("serialLabel")) {
            labelBehindTheBox = label->text().toStdString();
            SaveBoxOverWindow(message, message->parentWidget());
        }
        message->accept();
    });
    bool driven = false;
    ModalAnswer<CQXKManagerDlg> run([&](CQXKManagerDlg* dialog) {
        if (!driven && boxes > 0) {
            EXPECT_EQ(labelBehindTheBox, Text("IDC_STATIC_SERIALNO", IDS_SERIALNO));
            ListAfterASecondStart(dialog, sharedMemory);
        }
        driven = true;
        QTest::mouseClick(dialog->findChild<QPushButton*>("exitButton"), Qt::LeftButton);
    });
    EXPECT_EQ(RunCertificateManager(programFolder, {}, GetParam().languageId), 0);
    EXPECT_TRUE(driven);
    EXPECT_EQ(boxes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ManagerProgramWithoutRoom,
    testing::Values(LanguageCase{"English", "en-US", LANG_ID_ENGLISH_US},
                    LanguageCase{"TraditionalChinese", "zh-TW", LANG_ID_CHINESE_TRADITIONAL},
                    LanguageCase{"BuiltIn", nullptr, LANG_ID_CHINESE_SIMPLIFIED}),
    [](const testing::TestParamInfo<LanguageCase>& info) { return info.param.name; });
