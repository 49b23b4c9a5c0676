// The main window over a scripted PKCS#11 module, with a prompter answering in the user's
// place: the tree and the buttons, the log-in and PIN-change flows, and what device notices,
// broadcasts and copy-data do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "manager/AboutDlg.h"
#include "manager/CertificateViewDlg.h"
#include "manager/ChangePinDlg.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerDlg.h"
#include "manager/ManagerTextIds.h"
#include "manager/ModalAnswer.h"
#include "manager/ProgramFolder.h"
#include "manager/RecordingPrompter.h"
#include "manager/ScriptedModule.h"
#include "manager/TokenManager.h"
#include "manager/VerifyPinDlg.h"
#include "platform/Broadcast.h"
#include "support/Screenshot.h"
#include "support/TestCertificates.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Serial of the scripted key in slot 1. The serial label and the change-PIN command both have to
// find this key by it.
constexpr const char* kAlphaSerial = "ALPHA00SERIAL001";
// Bound for what the window does on its own once its events run.
constexpr int kWindowWaitMs = 5000;

// Looks the text up through LoadLanguageText under whatever language m_folder last selected. Each
// expectation therefore follows the language file in place, not a fixed string.
std::string Text(const char* key, std::uint32_t id) {
    std::string text;
    LoadLanguageText(key, id, &text);
    return text;
}

// The calls of the function made so far, whatever their arguments.
std::size_t Calls(const std::string& function) {
    // TheScript() records each module call as text of the form Name(args), as the exact match
    // C_SetPIN(1,Old123,NewPin12) further down shows.
    const std::vector<std::string>& calls = TheScript().calls;
    // A prefix test on the name plus its opening parenthesis. Calls("C_Login") counts C_Login(...)
    // but would not count a longer name that merely starts with C_Login.
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(),
                      [&](const std::string& call) { return call.rfind(function + "(", 0) == 0; }));
}

// Gives every test the same two keys. Alpha is in slot 1, initialised, and carries Alice's
// certificate and the root's; Beta is in slot 2 and not initialised. The manager is loaded in
// SetUp, but the window is created only in Open, so a test can change the script before the
// window's first look at the keys.
class ManagerDialogTest : public testing::Test {
protected:
    void SetUp() override {
        // The script is shared state that outlives each test, so its tokens, statuses and recorded
        // calls are cleared before anything is scripted.
        TheScript() = {};
        // Select must return 0. Unless a test selects another language, the built-in texts the
        // tests expect are those of language 2052.
        ASSERT_EQ(m_folder.Select(2052), 0);
        // The program's icon, which its run gives every window, from beside the built program.
        QGuiApplication::setWindowIcon(QIcon(QString::fromStdString(
            std::filesystem::path(QXK_MANAGER_PROGRAM).replace_filename("qxk40652.svg").string())));
        // A self-signed authority, then Alice issued by it. The tree names each certificate by its
        // CN alone, so Alice's O does not show there.
        m_root = MakeTestCert({.subject = {{"CN", "Test Root"}}, .authority = true});
        m_alice = MakeTestCert({.subject = {{"O", "Org"}, {"CN", "Alice"}}}, &m_root);
        ScriptedToken alpha;
        alpha.label = "Alpha";
        alpha.serial = kAlphaSerial;
        // The tree lists a key's certificates in this order, Alice first, which Key(0)->child(0)
        // and child(1) rely on.
        alpha.certificates = {{.value = m_alice.der}, {.value = m_root.der}};
        ScriptedToken beta;
        beta.label = "Beta";
        beta.serial = "BETA000SERIAL002";
        // An uninitialised key is shown as Token(...) instead of by its label, and logging in to
        // it is refused with a message.
        beta.initialized = false;
        TheScript().tokens[1] = alpha;
        TheScript().tokens[2] = beta;
        m_manager = std::make_unique<CTokenManager>();
        // Each test starts with a module that loaded. The no-room test reloads it with a start
        // that fails.
        ASSERT_EQ(m_manager->LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), CKR_OK);
    }

    void TearDown() override {
        // The window holds a raw pointer to the manager, so it is destroyed first.
        m_dialog.reset();
        m_manager.reset();
    }

    void Open() {
        // The prompter records every message box instead of showing it. ModalAnswer handles the
        // PIN, certificate and About dialogs.
        m_dialog = std::make_unique<CQXKManagerDlg>(m_manager.get(), &m_prompter);
        m_dialog->show();
        // Input is sent only after the window is exposed, so clicks and key presses land on mapped
        // widgets.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
        m_pTree = m_dialog->findChild<QTreeWidget*>("keyTree");
        ASSERT_NE(m_pTree, nullptr);
    }

    QPushButton* Button(const char* name) { return m_dialog->findChild<QPushButton*>(name); }
    // The tree's single top-level item is the root. Keys are its children, and certificates are
    // the children of a key.
    QTreeWidgetItem* Root() { return m_pTree->topLevelItem(0); }
    QTreeWidgetItem* Key(int i) { return Root()->child(i); }
    std::string SerialLabel() {
        return m_dialog->findChild<QLabel*>("serialLabel")->text().toStdString();
    }

    // Selects the item and presses the log-in button.
    void PressLogin(QTreeWidgetItem* item) {
        // Selecting first matters: what the button does (log in or log out) and what it asks
        // depend on the selected row.
        m_pTree->setCurrentItem(item);
        QTest::mouseClick(Button("loginButton"), Qt::LeftButton);
    }

    // Prompt texts in the order they were asked, for matching with ElementsAre.
    std::vector<std::string> PromptTexts() const {
        std::vector<std::string> texts;
        for (const PromptRecord& prompt : m_prompter.Prompts()) texts.push_back(prompt.text);
        return texts;
    }

    ProgramFolder m_folder;
    TestCert m_root, m_alice;
    CRecordingPrompter m_prompter;
    std::unique_ptr<CTokenManager> m_manager;
    std::unique_ptr<CQXKManagerDlg> m_dialog;
    // Set by Open; null until then and replaced by each Open.
    QTreeWidget* m_pTree = nullptr;
};

}  // namespace

TEST_F(ManagerDialogTest, ShowsKeysAndCertificatesWithTheButtonsOfEachLevel) {
    // Alpha starts with a user session, so the first look already shows it logged in, with the
    // status appended.
    TheScript().tokens[1].state = CKS_RW_USER_FUNCTIONS;
    Open();
    EXPECT_EQ(Root()->text(0).toStdString(), Text("IDS_ROOT_KEY_DESC", IDS_ROOT_KEY_DESC));
    ASSERT_EQ(Root()->childCount(), 2);
    // The label's blank padding is not shown.
    EXPECT_EQ(Key(0)->text(0).toStdString(),
              "Alpha(" + Text("IDS_LOGIN_STATUS", IDS_LOGIN_STATUS) + ")");
    // The uninitialised key shows the word Token with the not-initialised status, not its label
    // Beta.
    EXPECT_EQ(
        Key(1)->text(0).toStdString(),
        "Token(" + Text("IDS_TOKEN_NOT_INTIALIAZED_MSG", IDS_TOKEN_NOT_INTIALIAZED_MSG) + ")");
    ASSERT_EQ(Key(0)->childCount(), 2);
    EXPECT_EQ(Key(0)->child(0)->text(0).toStdString(), "Alice");
    EXPECT_EQ(Key(0)->child(1)->text(0).toStdString(), "Test Root");
    // The window itself expands and selects the first key.
    EXPECT_TRUE(Key(0)->isExpanded());
    EXPECT_EQ(m_pTree->currentItem(), Key(0)) << "the first key is selected";
    SaveScreenshot(m_dialog.get());

    const std::string serialText = Text("IDS_SERIALNO", IDS_SERIALNO);
    const std::string logout = Text("IDS_BTN_LOGOUT_CAPTION", IDS_BTN_LOGOUT_CAPTION);
    const std::string login = Text("IDS_BTN_LOGIN_CAPTION", IDS_BTN_LOGIN_CAPTION);
    // What each selected row enables. The root offers only log-in and a serial label with no
    // number. A certificate row takes its key's serial and log-out caption, and it alone enables
    // viewing. The uninitialised key still enables change PIN.
    const struct {
        const char* name;
        QTreeWidgetItem* item;
        bool changePin;
        bool viewCert;
        std::string loginCaption;
        std::string serial;
    } levels[] = {
        {"certificate", Key(0)->child(1), true, true, logout, serialText + " " + kAlphaSerial},
        {"logged-in key", Key(0), true, false, logout, serialText + " " + kAlphaSerial},
        {"root", Root(), false, false, login, serialText},
        {"uninitialised key", Key(1), true, false, login, serialText + " BETA000SERIAL002"},
    };
    for (const auto& level : levels) {
        SCOPED_TRACE(level.name);
        m_pTree->setCurrentItem(level.item);
        // The log-in button stays enabled on every row, even the root, where pressing it prompts
        // instead of logging in.
        EXPECT_TRUE(Button("loginButton")->isEnabled());
        EXPECT_EQ(Button("changePinButton")->isEnabled(), level.changePin);
        EXPECT_EQ(Button("viewCertButton")->isEnabled(), level.viewCert);
        EXPECT_EQ(Button("loginButton")->text().toStdString(), level.loginCaption);
        EXPECT_EQ(SerialLabel(), level.serial);
    }
    // Selecting rows never prompts.
    EXPECT_THAT(PromptTexts(), IsEmpty());
}

TEST_F(ManagerDialogTest, LogInAsksForAKeyAndAnInitialisedOne) {
    Open();
    // On the root the window asks for a key to be chosen, and on an uninitialised key it says the
    // key is not initialised. Neither case reaches C_Login.
    PressLogin(Root());
    PressLogin(Key(1));
    EXPECT_THAT(PromptTexts(),
                ElementsAre(Text("IDS_SELECT_DEVICE_MSG", IDS_SELECT_DEVICE_MSG),
                            Text("IDS_DEVICE_NOT_INIIALIZED_MSG", IDS_DEVICE_NOT_INIIALIZED_MSG)));
    // The first prompt is informational, with a single OK button.
    EXPECT_EQ(m_prompter.Prompts()[0].icon, PromptIcon::Information);
    EXPECT_EQ(m_prompter.Prompts()[0].buttons, PromptButtons::Ok);
    EXPECT_EQ(Calls("C_Login"), 0u);
}

TEST_F(ManagerDialogTest, AWrongPinOffersAnotherTryWithAnEmptyPin) {
    // Every C_Login fails with a wrong PIN and two tries left, and the message fills its d
    // placeholder with 2.
    TheScript().loginStatus = CKR_PIN_INCORRECT;
    TheScript().tokens[1].triesLeft = 2;
    Open();
    std::vector<std::string> pinsShown;
    {
        // The answer lasts only for this block. The first showing types Wrong1 and accepts. The
        // prompter's answer to the Yes/No question brings the dialog back, and the second showing
        // rejects, which ends the flow.
        ModalAnswer<CVerifyPinDlg> answer([&](CVerifyPinDlg* dialog) {
            auto* edit = dialog->findChild<QLineEdit*>("pinEdit");
            pinsShown.push_back(edit->text().toStdString());
            if (pinsShown.size() > 1) {
                dialog->reject();
                return;
            }
            QTest::keyClicks(edit, "Wrong1");
            dialog->accept();
        });
        PressLogin(Key(0));
    }
    // The second try starts with an empty PIN field, not the wrong PIN.
    EXPECT_THAT(pinsShown, ElementsAre("", ""));
    EXPECT_THAT(PromptTexts(),
                ElementsAre(FillTextPlaceholder(
                    Text("IDS_WRONG_PIN_MSG_FMT", IDS_WRONG_PIN_MSG_FMT), 'd', "2")));
    EXPECT_EQ(m_prompter.Prompts()[0].buttons, PromptButtons::YesNo);
    // Only the accepted first try reached the module. The key stays not logged in and is shown by
    // its bare label.
    EXPECT_EQ(Calls("C_Login"), 1u);
    EXPECT_EQ(Key(0)->text(0).toStdString(), "Alpha");

    // The right PIN next time: the key shows as logged in and the button logs out.
    TheScript().loginStatus = CKR_OK;
    // Kept alive to the end of the test, so its Seen count also covers the Enter and the log-out
    // below.
    ModalAnswer<CVerifyPinDlg> right([](CVerifyPinDlg* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>("pinEdit"), "Right1");
        dialog->accept();
    });
    PressLogin(Key(0));
    EXPECT_EQ(Key(0)->text(0).toStdString(),
              "Alpha(" + Text("IDS_LOGIN_STATUS", IDS_LOGIN_STATUS) + ")");
    EXPECT_EQ(Button("loginButton")->text().toStdString(),
              Text("IDS_BTN_LOGOUT_CAPTION", IDS_BTN_LOGOUT_CAPTION));

    // Enter on a logged-in key asks nothing; the button logs out.
    m_pTree->setFocus();
    // Enter on a logged-in key opens no PIN dialog, so Seen stays 1.
    QTest::keyClick(m_pTree, Qt::Key_Return);
    EXPECT_EQ(right.Seen(), 1);
    // Pressing the button now logs out without asking for a PIN and restores the log-in caption.
    PressLogin(Key(0));
    EXPECT_EQ(right.Seen(), 1);
    EXPECT_EQ(Key(0)->text(0).toStdString(), "Alpha");
    EXPECT_EQ(Button("loginButton")->text().toStdString(),
              Text("IDS_BTN_LOGIN_CAPTION", IDS_BTN_LOGIN_CAPTION));
}

TEST_F(ManagerDialogTest, EachLogInFailureHasItsMessage) {
    // Twenty tries left cannot be reported in a status. A wrong PIN therefore gives the message
    // without a count, where two tries gave the FMT message with 2.
    TheScript().tokens[1].triesLeft = 20;  // more than a status can carry
    Open();
    // For each status C_Login returns: the message, its buttons, and how often the PIN dialog
    // shows. Only a wrong PIN asks Yes/No and shows the dialog a second time. kFlowCancelled
    // prompts nothing.
    const struct {
        CK_RV status;
        const char* key;  // null: no message
        std::uint32_t id;
        PromptButtons buttons;
        int rounds;  // the PIN dialog is shown again after a Yes
    } cases[] = {
        {CKR_PIN_INCORRECT, "IDS_WRONG_PIN_MSG", IDS_WRONG_PIN_MSG, PromptButtons::YesNo, 2},
        {CKR_PIN_LOCKED, "IDS_USER_PIN_LOCKED", IDS_USER_PIN_LOCKED, PromptButtons::Ok, 1},
        {CKR_FUNCTION_FAILED, "IDS_WRONG_PIN_MSG_NO_RETRY", IDS_WRONG_PIN_MSG_NO_RETRY,
         PromptButtons::Ok, 1},
        // A key that failed or left judged no PIN.
        {CKR_DEVICE_ERROR, "IDS_DEVICE_OPERATION_FAILED_MSG", IDS_DEVICE_OPERATION_FAILED_MSG,
         PromptButtons::Ok, 1},
        {CKR_DEVICE_REMOVED, "IDS_DEVICE_OPERATION_FAILED_MSG", IDS_DEVICE_OPERATION_FAILED_MSG,
         PromptButtons::Ok, 1},
        {kFlowCancelled, nullptr, 0, PromptButtons::Ok, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TheScript().loginStatus = c.status;
        // Prompts accumulate across cases, so each case checks only what it added.
        const std::size_t before = m_prompter.Prompts().size();
        int rounds = 0;
        {
            // Scoped to the case so that each case counts its own rounds. The first round types a
            // PIN and accepts; any later one rejects.
            ModalAnswer<CVerifyPinDlg> answer([&](CVerifyPinDlg* dialog) {
                if (++rounds > 1) {
                    dialog->reject();
                    return;
                }
                QTest::keyClicks(dialog->findChild<QLineEdit*>("pinEdit"), "Wrong1");
                dialog->accept();
            });
            PressLogin(Key(0));
        }
        EXPECT_EQ(rounds, c.rounds);
        if (!c.key) {
            EXPECT_EQ(m_prompter.Prompts().size(), before);
            continue;
        }
        ASSERT_EQ(m_prompter.Prompts().size(), before + 1);
        EXPECT_EQ(m_prompter.Prompts().back().text, Text(c.key, c.id));
        EXPECT_EQ(m_prompter.Prompts().back().buttons, c.buttons);
    }
}

// A key that stops answering while logged in: the failed log-out is told, and the key keeps
// its certificates and its state in the tree.
TEST_F(ManagerDialogTest, AFailedLogoutLeavesTheKeyAsItWasShown) {
    TheScript().tokens[1].state = CKS_RW_USER_FUNCTIONS;
    Open();
    const std::string loggedIn = Key(0)->text(0).toStdString();
    // Both the log-out and the certificate search now fail, as they would for a key that stopped
    // answering.
    TheScript().logoutStatus = CKR_DEVICE_ERROR;
    TheScript().findInitStatus = CKR_DEVICE_ERROR;
    // The certificate row's button reads log out because its key is logged in, so pressing it
    // attempts the log-out.
    PressLogin(Key(0)->child(0));
    EXPECT_THAT(PromptTexts(), ElementsAre(Text("IDS_DEVICE_OPERATION_FAILED_MSG",
                                                IDS_DEVICE_OPERATION_FAILED_MSG)));
    // The failed log-out leaves the logged-in text and both certificates in the tree.
    EXPECT_EQ(Key(0)->text(0).toStdString(), loggedIn);
    EXPECT_EQ(Key(0)->childCount(), 2);

    // A search that fails on a refresh keeps the certificates as well.
    TheScript().logoutStatus = CKR_OK;
    // This time the log-out succeeds, so the status goes. The search still fails, so the two
    // certificates shown before stay.
    PressLogin(Key(0));
    EXPECT_EQ(Key(0)->text(0).toStdString(), "Alpha");
    EXPECT_EQ(Key(0)->childCount(), 2);
}

// The PIN dialogs name the key without its padding.
TEST_F(ManagerDialogTest, ThePinDialogsNameTheKeyWithoutItsPadding) {
    Open();
    // The token name label holds the key's label with its blank padding removed.
    ModalAnswer<CVerifyPinDlg> login([](CVerifyPinDlg* dialog) {
        EXPECT_EQ(dialog->findChild<QLabel*>("tokenName")->text(), "Alpha");
        dialog->reject();
    });
    PressLogin(Key(0));
    // The change-PIN dialog fills its s placeholder with the same trimmed label.
    ModalAnswer<CChangePinDlg> change([](CChangePinDlg* dialog) {
        EXPECT_EQ(dialog->findChild<QLabel*>("infoLabel")->text().toStdString(),
                  FillTextPlaceholder(Text("IDS_CHANGE_PIN_INFO_FMT", IDS_CHANGE_PIN_INFO_FMT), 's',
                                      "Alpha"));
        dialog->reject();
    });
    m_pTree->setCurrentItem(Key(0));
    QTest::mouseClick(Button("changePinButton"), Qt::LeftButton);
    EXPECT_EQ(login.Seen(), 1);
    EXPECT_EQ(change.Seen(), 1);
}

TEST_F(ManagerDialogTest, EnterOnAKeyNotLoggedInOpensTheLogIn) {
    Open();
    ModalAnswer<CVerifyPinDlg> answer([](CVerifyPinDlg* dialog) { dialog->reject(); });
    m_pTree->setCurrentItem(Key(0));
    m_pTree->setFocus();
    // Enter on a key that is not logged in opens the PIN dialog. Rejecting it leaves C_Login
    // uncalled.
    QTest::keyClick(m_pTree, Qt::Key_Return);
    EXPECT_EQ(answer.Seen(), 1);
    EXPECT_EQ(Calls("C_Login"), 0u);
}

TEST_F(ManagerDialogTest, AWrongOldPinOffersAnotherTryWithTheEntriesKept) {
    // The old PIN is checked through C_Login. With one try left, a wrong old PIN gives the FMT
    // message with 1, and C_SetPIN is never called.
    TheScript().loginStatus = CKR_PIN_INCORRECT;
    TheScript().tokens[1].triesLeft = 1;
    Open();
    std::vector<std::string> oldPinsShown;
    // The first showing fills all three fields and accepts. The second showing, brought back by
    // the answer to the Yes/No question, must still hold the old PIN and the new ones as typed,
    // and it rejects.
    ModalAnswer<CChangePinDlg> answer([&](CChangePinDlg* dialog) {
        auto* oldPin = dialog->findChild<QLineEdit*>("oldPinEdit");
        oldPinsShown.push_back(oldPin->text().toStdString());
        if (oldPinsShown.size() > 1) {
            EXPECT_EQ(dialog->findChild<QLineEdit*>("confirmPinEdit")->text(), "NewPin12");
            dialog->reject();
            return;
        }
        QTest::keyClicks(oldPin, "Wrong1");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("newPinEdit"), "NewPin12");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("confirmPinEdit"), "NewPin12");
        dialog->accept();
    });
    // Change PIN from a certificate row applies to that certificate's key.
    m_pTree->setCurrentItem(Key(0)->child(0));
    QTest::mouseClick(Button("changePinButton"), Qt::LeftButton);

    EXPECT_THAT(oldPinsShown, ElementsAre("", "Wrong1"));
    EXPECT_THAT(PromptTexts(),
                ElementsAre(FillTextPlaceholder(
                    Text("IDS_WRONG_OLD_PIN_MSG_FMT", IDS_WRONG_OLD_PIN_MSG_FMT), 'd', "1")));
    EXPECT_EQ(Calls("C_SetPIN"), 0u);
}

TEST_F(ManagerDialogTest, AChangedPinIsReportedOnce) {
    Open();
    ModalAnswer<CChangePinDlg> answer([](CChangePinDlg* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>("oldPinEdit"), "Old123");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("newPinEdit"), "NewPin12");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("confirmPinEdit"), "NewPin12");
        dialog->accept();
    });
    m_pTree->setCurrentItem(Key(0));
    QTest::mouseClick(Button("changePinButton"), Qt::LeftButton);
    EXPECT_EQ(answer.Seen(), 1);
    // C_SetPIN gets the old and new PINs exactly once, and only the success message is prompted.
    EXPECT_EQ(TheScript().Count("C_SetPIN(1,Old123,NewPin12)"), 1u);
    EXPECT_THAT(PromptTexts(),
                ElementsAre(Text("IDS_CHANGE_PIN_SUCCESS_MSG", IDS_CHANGE_PIN_SUCCESS_MSG)));
}

TEST_F(ManagerDialogTest, AKeyPulledWhileItsPinIsTypedIsNotTouched) {
    Open();
    // While the PIN dialog is open, the key leaves the script and an applications-changed notice
    // arrives, so the tree drops the key under the open dialog. Accepting must then not log in to
    // a key that is gone.
    ModalAnswer<CVerifyPinDlg> answer([this](CVerifyPinDlg* dialog) {
        TheScript().tokens.erase(1);
        m_dialog->OnMsgToolNotify(MSGTOOL_APPS_CHANGED, 0);
        QTest::keyClicks(dialog->findChild<QLineEdit*>("pinEdit"), "Right1");
        dialog->accept();
    });
    PressLogin(Key(0));
    EXPECT_EQ(answer.Seen(), 1);
    // The pulled-out message comes from the built-in texts, not from LoadLanguageText.
    EXPECT_THAT(PromptTexts(), ElementsAre(BuiltInText(IDS_DEVICE_PULLED_OUT_MSG)));
    EXPECT_EQ(Calls("C_Login"), 0u);
    EXPECT_EQ(Root()->childCount(), 1);
}

TEST_F(ManagerDialogTest, ABurstOfDeviceNoticesEnumeratesAtMostFiveTimes) {
    Open();
    const std::size_t before = Calls("C_GetSlotList");
    // A notice that is neither an arrival nor a removal starts no countdown.
    m_dialog->OnDeviceChange(0x0007);
    EXPECT_EQ(m_dialog->Countdown(), 0) << "not an arrival or a removal";
    // Five arrivals in a row set the countdown to kRefreshCountdown, not to five times that.
    for (int i = 0; i < 5; ++i) m_dialog->OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(m_dialog->Countdown(), kRefreshCountdown);

    int steps = 0;
    // Each OnTimer steps the countdown down. The cap of 20 ticks ends the loop should the
    // countdown never reach 0.
    for (; m_dialog->Countdown() > 0 && steps < 20; ++steps) m_dialog->OnTimer();
    EXPECT_EQ(steps, kRefreshCountdown);
    // With nothing changed, the whole countdown costs five slot-list enumerations.
    EXPECT_EQ(Calls("C_GetSlotList") - before, 5u) << "nothing changed";

    // A removal found at the second enumeration ends the countdown there.
    m_dialog->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
    const std::size_t second = Calls("C_GetSlotList");
    // Two ticks with Beta still present make the first enumeration. Beta is then removed, and the
    // next tick makes the second enumeration, which sees the removal and ends the countdown with
    // one key listed.
    m_dialog->OnTimer();
    m_dialog->OnTimer();
    TheScript().tokens.erase(2);
    steps = 0;
    for (; m_dialog->Countdown() > 0 && steps < 20; ++steps) m_dialog->OnTimer();
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(Calls("C_GetSlotList") - second, 2u);
    EXPECT_EQ(Root()->childCount(), 1);
}

// A key pulled and put back at once: its removal and arrival come in one burst of notices,
// and the module lists the key again only some enumerations later (or never within the
// countdown). Finding it gone does not end the countdown; finding it back does.
TEST_F(ManagerDialogTest, AKeyPutBackAtOnceIsLookedForUntilTheSlotListHasItAgain) {
    struct Case {
        int backAtEnumeration;  // the first enumeration whose slot list has the key again
        int enumerations;       // what the countdown costs
        int keys;               // listed when it ends
    };
    // A copy of Beta as scripted, used to put it back after each erase.
    const ScriptedToken beta = TheScript().tokens[2];
    Open();
    // If Beta is back at enumeration 2, 3 or 5, the countdown ends at that enumeration with both
    // keys. Back at 6 is past the five enumerations the countdown allows, so it ends after five
    // with one key.
    for (const Case c : {Case{2, 2, 2}, Case{3, 3, 2}, Case{5, 5, 2}, Case{6, 5, 1}}) {
        SCOPED_TRACE(c.backAtEnumeration);
        TheScript().tokens[2] = beta;
        // Restoring Beta and refreshing lists both keys again before each case's burst.
        m_dialog->OnMsgToolNotify(MSGTOOL_APPS_CHANGED, 0);
        ASSERT_EQ(Root()->childCount(), 2);
        m_dialog->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
        m_dialog->OnDeviceChange(DBT_DEVICEARRIVAL);
        // Beta is gone from the module as soon as the burst is in, so the enumerations see it
        // missing until it is put back.
        TheScript().tokens.erase(2);
        const std::size_t before = Calls("C_GetSlotList");
        int steps = 0;
        // A cap of three countdowns, in case the countdown never ends.
        for (; m_dialog->Countdown() > 0 && steps < 3 * kRefreshCountdown; ++steps) {
            // Restores Beta just before the tick that makes enumeration number backAtEnumeration.
            // For backAtEnumeration 2, that is when one enumeration has been made.
            if (static_cast<int>(Calls("C_GetSlotList") - before) == c.backAtEnumeration - 1)
                TheScript().tokens[2] = beta;
            m_dialog->OnTimer();
        }
        EXPECT_EQ(static_cast<int>(Calls("C_GetSlotList") - before), c.enumerations);
        EXPECT_EQ(Root()->childCount(), c.keys);
        EXPECT_EQ(m_dialog->Countdown(), 0);
    }
}

// A key put back at once may answer a device error for a while: the countdown goes on
// until it answers, and only then ends.
TEST_F(ManagerDialogTest, AKeyAnsweringADeviceErrorIsLookedAtUntilItAnswers) {
    Open();
    // Alpha answers a device error when asked about itself, so every look leaves it out.
    TheScript().tokens[1].infoStatus = CKR_DEVICE_ERROR;
    m_dialog->OnDeviceChange(DBT_DEVICEARRIVAL);
    // Three countdowns' worth of ticks do not end the countdown while the key does not answer.
    for (int step = 0; step < 3 * kRefreshCountdown; ++step) m_dialog->OnTimer();
    EXPECT_GT(m_dialog->Countdown(), 0);
    EXPECT_EQ(Root()->childCount(), 1) << "the key that does not answer is left out";

    TheScript().tokens[1].infoStatus = CKR_OK;
    int steps = 0;
    for (; m_dialog->Countdown() > 0 && steps < 20; ++steps) m_dialog->OnTimer();
    EXPECT_LE(steps, 2) << "the next enumeration finds it and ends the countdown";
    EXPECT_EQ(m_dialog->Countdown(), 0);
    // Both keys are listed again, with Alpha first and not logged in.
    ASSERT_EQ(Root()->childCount(), 2);
    EXPECT_EQ(Key(0)->text(0).toStdString(), "Alpha");
}

// Whatever refresh finds a key not answering (another program holds it), the countdown looks
// at it again until it answers: the window's first look, and another program's change of
// objects or of applications (a second start's look is in ManagerProgramTest).
TEST_F(ManagerDialogTest, AnyRefreshThatFindsAKeyNotAnsweringLooksAgainUntilItAnswers) {
    const struct {
        const char* refresh;
        std::uint64_t broadcast;  // 0: the window's first look
    } cases[] = {
        {"first look", 0},
        {"objects changed", MSGTOOL_OBJECTS_CHANGED},
        {"applications changed", MSGTOOL_APPS_CHANGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh);
        // Each case starts from a new manager and window, so in the first-look case the failing
        // key is met at the window's first look.
        m_dialog.reset();
        m_manager = std::make_unique<CTokenManager>();
        ASSERT_EQ(m_manager->LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), CKR_OK);
        // For the first look, the key fails before the window opens. For a broadcast, it answers
        // at first and fails only just before the notice.
        TheScript().tokens[1].infoStatus = c.broadcast ? CKR_OK : CKR_DEVICE_ERROR;
        Open();
        if (c.broadcast) {
            ASSERT_EQ(Root()->childCount(), 2);
            TheScript().tokens[1].infoStatus = CKR_DEVICE_ERROR;
            m_dialog->OnMsgToolNotify(c.broadcast, 0);
        }
        EXPECT_EQ(Root()->childCount(), 1) << "the key that does not answer is left out";
        // No device notice has come in any case, yet the countdown must be running.
        EXPECT_GT(m_dialog->Countdown(), 0) << "nothing looks at the key again";

        TheScript().tokens[1].infoStatus = CKR_OK;
        int steps = 0;
        for (; m_dialog->Countdown() > 0 && steps < 20; ++steps) m_dialog->OnTimer();
        EXPECT_EQ(m_dialog->Countdown(), 0);
        ASSERT_EQ(Root()->childCount(), 2) << "the key that answers again is listed";
        EXPECT_EQ(Key(0)->text(0).toStdString(), "Alpha");
    }
}

// A library that cannot start for want of room for its shared objects lists no key: the
// window, its texts in its language, says why once, not at every look, and lists the keys
// once there is room.
TEST_F(ManagerDialogTest, NoRoomForTheLibrarysObjectsIsSaidOnceUntilTheKeysAreListed) {
    const struct {
        const char* tag;  // null: no language file
        std::uint16_t languageId;
        const char* serialLabel;
    } cases[] = {
        {nullptr, 2052, "序列号:"},
        {"en-US", 1033, "Serial number:"},
        {"zh-TW", 1028, "序號:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag ? c.tag : "built-in");
        // Copies the shipped file for the tag into the program folder before selecting. With no
        // tag, the built-in texts are used.
        if (c.tag) m_folder.CopyShippedLanguageFile(c.tag);
        ASSERT_EQ(m_folder.Select(c.languageId), 0);
        m_dialog.reset();
        // Clears the prompts of earlier cases, so the once-only check counts this case alone.
        m_prompter = {};
        m_manager = std::make_unique<CTokenManager>();
        // The module's start fails for want of memory, and the load returns that status instead of
        // CKR_OK.
        TheScript().initializeStatus = CKR_HOST_MEMORY;
        ASSERT_EQ(m_manager->LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), CKR_HOST_MEMORY);
        std::string labelBehindTheBox;
        // Runs while the box is up. The serial label read then shows that the window already
        // carries the selected language's texts behind the box.
        m_prompter.WhilePrompting([&] {
            labelBehindTheBox = SerialLabel();
            SaveScreenshot(m_dialog.get(), c.tag ? c.tag : "BuiltIn");
        });
        Open();
        // Lets the window's queued first look, and with it the message, run before the prompts are
        // checked.
        QCoreApplication::processEvents();
        const std::string noRoom = Text("IDS_NO_SHARED_MEMORY_MSG", IDS_NO_SHARED_MEMORY_MSG);
        EXPECT_THAT(PromptTexts(), ElementsAre(noRoom));
        EXPECT_EQ(labelBehindTheBox, c.serialLabel);
        EXPECT_EQ(Root()->childCount(), 0);

        // A device notice and a tick look again while the module still cannot start, and they must
        // not repeat the message.
        m_dialog->OnDeviceChange(DBT_DEVICEARRIVAL);
        m_dialog->OnTimer();
        QCoreApplication::processEvents();
        EXPECT_THAT(PromptTexts(), ElementsAre(noRoom)) << "said once";

        TheScript().initializeStatus = CKR_OK;
        // Once the module can start, ticks until both keys appear, capped at three countdowns.
        for (int step = 0; step < 3 * kRefreshCountdown && Root()->childCount() == 0; ++step)
            m_dialog->OnTimer();
        ASSERT_EQ(Root()->childCount(), 2);
        EXPECT_EQ(Key(0)->text(0).toStdString(), "Alpha");
    }
}

TEST_F(ManagerDialogTest, BroadcastsRefreshUnlessTheyAreTheirOwnOrUnknown) {
    Open();
    // wParam 1 with this process's id as lParam is the window's own broadcast and refreshes
    // nothing. wParam 3 returns 1 without refreshing, and wParam 2 is ignored. wParam 1 from
    // another sender and wParam 4 both refresh.
    const struct {
        std::uint64_t wParam;
        std::int64_t lParam;
        int result;
        bool refreshes;
    } cases[] = {
        {1, ::getpid(), 0, false}, {3, 0, 1, false}, {2, 0, 0, false},
        {1, 0, 0, true},           {4, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wParam);
        // A new label each case, so the key's text matches the script only after a refresh has
        // re-read it.
        TheScript().tokens[1].label = "Renamed" + std::to_string(c.wParam);
        const std::size_t before = Calls("C_GetSlotList");
        EXPECT_EQ(m_dialog->OnMsgToolNotify(c.wParam, c.lParam), c.result);
        EXPECT_EQ(Calls("C_GetSlotList") > before, c.refreshes);
        // Alpha is not logged in here, so a refreshed key shows its label bare.
        EXPECT_EQ(Key(0)->text(0).toStdString() == TheScript().tokens[1].label, c.refreshes);
    }
}

TEST_F(ManagerDialogTest, CopyDataKeepsAChangePinCommandOf128BytesAtMost) {
    Open();
    // An empty copy and a command other than change-PIN keep nothing.
    m_dialog->OnCopyData({});
    m_dialog->OnCopyData(std::vector<std::uint8_t>{'/', 'o', 't', 'h', 'e', 'r'});
    EXPECT_THAT(m_dialog->PendingCommand(), IsEmpty());
    // Sixteen bytes with a NUL inside; only the bytes before the NUL are kept.
    const std::string withNul("/changepin:AB\0CD", 16);
    m_dialog->OnCopyData(std::vector<std::uint8_t>(withNul.begin(), withNul.end()));
    EXPECT_EQ(m_dialog->PendingCommand(), "/changepin:AB") << "up to the NUL";

    // The 11-byte prefix plus 189 bytes makes 200. Only the first 128 are kept, with the prefix's
    // letter case as given.
    const std::string command = "/ChangePin:" + std::string(189, 'S');
    m_dialog->OnCopyData(std::vector<std::uint8_t>(command.begin(), command.end()));
    EXPECT_EQ(m_dialog->PendingCommand(), command.substr(0, 128));

    // The serial fits no key: the tip, and nothing more.
    ModalAnswer<CChangePinDlg> answer([](CChangePinDlg* dialog) { dialog->reject(); });
    // The kept command runs on its own once the window's events run, so the test waits up to
    // kWindowWaitMs for its first prompt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_prompter.Prompts().empty(); }, kWindowWaitMs))
        << "no tip came";
    EXPECT_THAT(PromptTexts(), ElementsAre(Text("IDS_DEFAULT_PIN_TIP", IDS_DEFAULT_PIN_TIP)));
    EXPECT_EQ(answer.Seen(), 0);
    // Running the command clears it.
    EXPECT_THAT(m_dialog->PendingCommand(), IsEmpty());
}

TEST_F(ManagerDialogTest, ViewsTheSelectedCertificateAsOpenSslPrintsIt) {
    Open();
    std::string shown;
    ModalAnswer<CCertificateViewDlg> answer([&](CCertificateViewDlg* dialog) {
        // The viewer's text is read while the dialog is open, before it is accepted.
        shown = dialog->findChild<QPlainTextEdit*>("certificateText")->toPlainText().toStdString();
        EXPECT_EQ(dialog->windowTitle().toStdString(), Text("IDS_APP_CAPTION", IDS_APP_CAPTION));
        SaveScreenshot(dialog);
        dialog->accept();
    });
    m_pTree->setCurrentItem(Key(0)->child(0));
    m_pTree->setFocus();
    QTest::keyClick(m_pTree, Qt::Key_Return);
    EXPECT_EQ(answer.Seen(), 1) << "Enter on a certificate";
    // The subject and issuer lines use OpenSSL's one-line name form, as in O = Org, CN = Alice.
    EXPECT_THAT(shown, HasSubstr("Subject: O = Org, CN = Alice"));
    EXPECT_THAT(shown, HasSubstr("Issuer: CN = Test Root"));
}

TEST_F(ManagerDialogTest, AChangePinCommandOfTheCommandLineRunsOnceTheWindowRuns) {
    // The change-PIN command is passed at construction, with an upper-case prefix and Alpha's
    // serial.
    m_dialog = std::make_unique<CQXKManagerDlg>(m_manager.get(), &m_prompter,
                                                std::string("/CHANGEPIN:") + kAlphaSerial);
    ModalAnswer<CChangePinDlg> answer([](CChangePinDlg* dialog) { dialog->reject(); });
    // Constructing the window runs nothing; the command waits until the window is shown and its
    // events run.
    EXPECT_THAT(PromptTexts(), IsEmpty()) << "not before the window runs";
    m_dialog->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.Seen() == 1; }, kWindowWaitMs))
        << "change-PIN dialogs seen: " << answer.Seen();
    // The change-PIN dialog for Alpha is seen once and rejected, and the default-PIN tip is the
    // only prompt. The command is then cleared.
    EXPECT_THAT(PromptTexts(), ElementsAre(Text("IDS_DEFAULT_PIN_TIP", IDS_DEFAULT_PIN_TIP)));
    EXPECT_THAT(m_dialog->PendingCommand(), IsEmpty());
}

// The right-click menu's one entry, in the language of the texts, opens the About box.
TEST_F(ManagerDialogTest, TheContextMenuOpensTheAboutBox) {
    Open();
    const struct {
        const char* tag;  // null: no language file
        std::uint16_t languageId;
        const char* entry;
    } cases[] = {
        {nullptr, 2052, "关于 QXKManager证书管理工具(&A)..."},
        {"en-US", 1033, "&About QXKManager..."},
        {"zh-TW", 1028, "關於 QXKManager憑證管理工具(&A)..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag ? c.tag : "built-in");
        if (c.tag) m_folder.CopyShippedLanguageFile(c.tag);
        ASSERT_EQ(m_folder.Select(c.languageId), 0);
        std::string entry;
        // The menu runs modally inside sendEvent. A timer polling every 10 ms finds the open
        // popup, reads its first entry and picks it with Down then Return.
        QTimer menuPoll;
        menuPoll.setInterval(10);
        QObject::connect(&menuPoll, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // The popup may not be open yet, or not yet filled, so polling goes on.
            if (!menu || menu->actions().isEmpty()) return;
            // Stopped before the key clicks, so the picked entry is handled once.
            menuPoll.stop();
            entry = menu->actions().front()->text().toStdString();
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        menuPoll.start();
        // Answers the About box that the entry opens and checks that it is that box.
        ModalAnswer<QDialog> about([](QDialog* dialog) {
            EXPECT_EQ(dialog->objectName(), "aboutDialog");
            dialog->accept();
        });
        // A mouse context-menu event at a point inside the window, with its global position, opens
        // the menu.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                                m_dialog->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(m_dialog.get(), &event);
        EXPECT_EQ(entry, c.entry);
        EXPECT_EQ(about.Seen(), 1);
    }
}

// The About box's built-in texts, and those of each shipped language file.
TEST_F(ManagerDialogTest, TheAboutBoxSaysWhatTheLanguageFileSays) {
    Open();
    // The zh-CN file gives the same texts as the built-in ones.
    const struct {
        const char* tag;  // null: no language file
        std::uint16_t languageId;
        const char* caption;
        const char* text;
    } cases[] = {
        {nullptr, 2052, "关于QXKManager管理工具", "QXKManager证书管理工具"},
        {"en-US", 1033, "About the QXKManager tool", "QXKManager certificate manager"},
        {"zh-CN", 2052, "关于QXKManager管理工具", "QXKManager证书管理工具"},
        {"zh-TW", 1028, "關於QXKManager管理工具", "QXKManager憑證管理工具"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag ? c.tag : "built-in");
        if (c.tag) m_folder.CopyShippedLanguageFile(c.tag);
        ASSERT_EQ(m_folder.Select(c.languageId), 0);
        // Checks the caption and text the selected language gives the box, and saves a picture of
        // it for each language.
        ModalAnswer<QDialog> about([&](QDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle().toStdString(), c.caption);
            EXPECT_EQ(dialog->findChild<QLabel*>("aboutText")->text().toStdString(), c.text);
            SaveScreenshot(dialog, c.tag ? c.tag : "BuiltIn");
            dialog->accept();
        });
        // Opened directly, without the menu.
        ShowAboutDialog(m_dialog.get());
        EXPECT_EQ(about.Seen(), 1);
    }
}
