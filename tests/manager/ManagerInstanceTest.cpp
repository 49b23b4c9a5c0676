// One certificate manager per user, between this process as the first instance and the
// built program started beside it: a second start raises the first and hands it its
// "/changepin:" command by the instance's name, whatever caption its language gives it,
// and once the first has exited a new start is a first instance itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <memory>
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
#include "support/BroadcastCapture.h"
#include "support/Screenshot.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr const char* kSerial = "ALPHA-SERIAL-001";
constexpr int kProgramWaitMs = 60000;

class ManagerInstanceTest : public testing::Test {
protected:
    void SetUp() override {
        TheScript() = {};
        ASSERT_EQ(m_folder.Select(2052), 0);
        TheScript().tokens[1].label = "Alpha";
        TheScript().tokens[1].serial = kSerial;
        m_manager = std::make_unique<CTokenManager>();
        ASSERT_EQ(m_manager->LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), CKR_OK);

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

    // First, so that its folder lies outside the environment's temporary folder: a socket's
    // path must fit in 108 bytes, the instance's long name included.
    ScopedBroadcastRoot m_broadcastRoot;
    // What the program's own module would see: no key, a registry of the test's own.
    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::None};
    ProgramFolder m_folder;
    CRecordingPrompter m_prompter;
    std::unique_ptr<CTokenManager> m_manager;
    std::unique_ptr<CQXKManagerDlg> m_dialog;
};

}  // namespace

TEST_F(ManagerInstanceTest, ASecondStartEndsAtOnceAndRaisesTheFirst) {
    QWidget other;
    other.show();
    other.activateWindow();
    QTRY_VERIFY(other.isActiveWindow());
    m_dialog->showMinimized();
    QTRY_VERIFY(m_dialog->isMinimized());

    EXPECT_TRUE(RunToEnd(""));
    QTRY_VERIFY(m_dialog->isActiveWindow());
    EXPECT_FALSE(m_dialog->isMinimized());
    EXPECT_THAT(PromptTexts(), IsEmpty());
    EXPECT_TRUE(RunToEnd("--anything-else"));
    EXPECT_THAT(PromptTexts(), IsEmpty()) << "an argument without the prefix is no command";
}

TEST_F(ManagerInstanceTest, AChangePinStartShowsTheTipAndTheChangePinDialogOfTheFirst) {
    std::string tokenInfo;
    ModalAnswer<CChangePinDlg> answer([&](CChangePinDlg* dialog) {
        tokenInfo = dialog->findChild<QLabel*>("infoLabel")->text().toStdString();
        SaveScreenshot(dialog);
        dialog->reject();
    });
    // Another language, so another caption than this instance's.
    EXPECT_TRUE(RunToEnd(std::string("/changepin:") + kSerial, "en_US.UTF-8"));
    QTRY_COMPARE(answer.Seen(), 1);
    std::string tip;
    LoadLanguageText("IDS_DEFAULT_PIN_TIP", IDS_DEFAULT_PIN_TIP, &tip);
    EXPECT_THAT(PromptTexts(), ElementsAre(tip));
    EXPECT_THAT(tokenInfo, testing::HasSubstr("Alpha"));
}

TEST_F(ManagerInstanceTest, AfterExitANewStartIsAFirstInstance) {
    QTest::mouseClick(m_dialog->findChild<QPushButton*>("exitButton"), Qt::LeftButton);
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);

    const std::unique_ptr<QProcess> process = Start("");
    // It takes the name and keeps running with its own window.
    QTRY_VERIFY_WITH_TIMEOUT(
        CBroadcastChannel::SendCopyData(kManagerInstanceName, 0, nullptr, 0) == QXR_OK ||
            process->state() != QProcess::Running,
        kProgramWaitMs);
    EXPECT_EQ(process->state(), QProcess::Running);
    process->kill();
    EXPECT_TRUE(process->waitForFinished(kProgramWaitMs));
}

TEST_F(ManagerInstanceTest, EscapeEndsTheDialogAndGivesUpTheName) {
    QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
    QXR status = QXR_FAILED;
    const std::unique_ptr<CBroadcastReceiver> receiver = OpenInstanceReceiver(&status);
    EXPECT_EQ(status, QXR_OK);
}
