// The PIN dialogs and message boxes as a user meets them, in each language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>

#include "manager/ChangePinDlg.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"
#include "manager/MessagePrompter.h"
#include "manager/ProgramFolder.h"
#include "manager/RecordingPrompter.h"
#include "manager/VerifyPinDlg.h"
#include "support/Screenshot.h"

namespace {

// One row of expected texts. Each parameterised suite runs once per row.
struct Language {
    const char* name;
    std::uint16_t languageId;
    const char* shippedFile;  // the language file in the program's folder; none: built-in texts
    // The window title that every dialog and message box must show.
    const char* caption;
    const char* changeInfo;  // the change-PIN dialog's line for the key "Alpha"
    // Only the start of the warning is compared, with rfind(..., 0), so the text may go on.
    const char* tooSimpleStart;
};

// The last row copies no file, so Select must fall back to the texts built into the program.
const Language kLanguages[] = {
    {"English", 1033, "en-US", "NELQ UKey Certificate Manager", "Change the PIN of Alpha",
     "Your new PIN is too simple."},
    {"TraditionalChinese", 1028, "zh-TW", "NELQ UKey憑證管理工具", "修改Alpha的密碼",
     "您的新密碼的複雜度過低。"},
    {"BuiltIn", 2052, nullptr, "NELQ UKey证书管理工具", "修改Alpha的密码",
     "您的新密码的复杂度过低。"},
};

// Gives the row's name as the test-name suffix. For example, the screenshot of the first test
// becomes VerifyPinDialog.OkWithSixCharactersAndNoSeventeenth_English.png once SaveScreenshot
// drops the Languages/ prefix and turns '/' into '_'.
std::string PrintLanguage(const testing::TestParamInfo<Language>& info) { return info.param.name; }

// Makes gtest print the row's name, not its bytes, in failure messages.
void PrintTo(const Language& language, std::ostream* out) { *out << language.name; }

class LanguageTest : public testing::TestWithParam<Language> {
protected:
    void SetUp() override {
        // The file must be in the folder before Select, and a failing Select stops the test before
        // any dialog opens.
        if (GetParam().shippedFile) m_folder.CopyShippedLanguageFile(GetParam().shippedFile);
        ASSERT_EQ(m_folder.Select(GetParam().languageId), 0);
    }

    // The text the code under test should show, loaded by the same key and id it uses; the load's
    // result is not checked.
    static std::string Text(const char* key, std::uint32_t id) {
        std::string text;
        LoadLanguageText(key, id, &text);
        return text;
    }

    ProgramFolder m_folder;
};

template <typename T>
T* Child(QWidget* parent, const char* name) {
    // EXPECT records a missing widget by name but still returns null, so callers ASSERT that all
    // of them were found.
    T* child = parent->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// Takes the first length bytes only, since the buffer holds no terminator the string could stop
// at.
std::string PinText(const PinBytes& pin, std::uint32_t length) {
    return std::string(reinterpret_cast<const char*>(pin.Data()), length);
}

// Typing rather than setText sends the text through the field's length limit and input rules.
void Retype(QLineEdit* edit, const char* text) {
    edit->clear();
    QTest::keyClicks(edit, text);
}

class VerifyPinDialog : public LanguageTest {};
class ChangePinDialog : public LanguageTest {};
class MessageBoxPrompter : public LanguageTest {
protected:
    // Prompts, and while the box is up checks it, saves its screenshot unless part is empty,
    // and closes it with the button (or Escape with none).
    PromptAnswer PromptAndClose(const std::string& text, PromptIcon icon, PromptButtons buttons,
                                const std::string& part, QMessageBox::StandardButton close) {
        // Prompt blocks in the box's own event loop, so this timer runs inside that loop and finds
        // the box there.
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            // Stopped first so that the same box is handled only once while it closes.
            poll.stop();
            EXPECT_EQ(box->windowTitle().toStdString(), GetParam().caption);
            EXPECT_EQ(box->text().toStdString(), text);
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            // Only Warning maps to a warning icon; any other PromptIcon is expected as
            // information.
            EXPECT_EQ(box->icon(), icon == PromptIcon::Warning ? QMessageBox::Warning
                                                               : QMessageBox::Information);
            if (!part.empty()) SaveScreenshot(box, part.c_str());
            // Escape with no button given; the Yes/No test below expects this to answer No.
            if (close == QMessageBox::NoButton)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(close)->click();
        });
        poll.start();
        CMessageBoxPrompter prompter;
        return prompter.Prompt(nullptr, text, icon, buttons);
    }
};

}  // namespace

TEST_P(VerifyPinDialog, OkWithSixCharactersAndNoSeventeenth) {
    // Markup in the name must appear literally, which the plain-text check below also requires.
    CVerifyPinDlg dialog("Alpha <b>Key</b>");
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* edit = Child<QLineEdit>(&dialog, "pinEdit");
    auto* ok = Child<QPushButton>(&dialog, "okButton");
    auto* name = Child<QLabel>(&dialog, "tokenName");
    ASSERT_TRUE(edit && ok && name);
    EXPECT_EQ(dialog.windowTitle().toStdString(), GetParam().caption);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(name->text().toStdString(), "Alpha <b>Key</b>");
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);

    QTest::keyClicks(edit, "Abcde");
    // Five characters keep OK disabled, and the sixth enables it.
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClicks(edit, "f");
    EXPECT_TRUE(ok->isEnabled());
    // This makes 17 characters typed after the first six, but only 16 are kept.
    QTest::keyClicks(edit, "ghijklmnopq");
    EXPECT_EQ(edit->text().size(), 16) << "the 17th character is refused";
    // A character that is no printable ASCII never reaches the PIN.
    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString::fromUtf8("密"),
                        Qt::NoModifier);
    PinBytes pin;
    const std::uint32_t length = dialog.GetPin(&pin);
    EXPECT_EQ(PinText(pin, length), "Abcdefghijklmnop");
    // The byte after the 16 characters must be zero.
    EXPECT_EQ(pin[16], 0);
    SaveScreenshot(&dialog);

    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Clearing empties the field and disables OK again.
    dialog.ClearPin();
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_FALSE(ok->isEnabled());
}

TEST_P(ChangePinDialog, ChecksTheNewPinBeforeItCloses) {
    // Warnings go to the recorder, which answers Ok without opening a box.
    CRecordingPrompter prompter;
    CChangePinDlg dialog("Alpha", &prompter);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* oldPin = Child<QLineEdit>(&dialog, "oldPinEdit");
    auto* newPin = Child<QLineEdit>(&dialog, "newPinEdit");
    auto* confirm = Child<QLineEdit>(&dialog, "confirmPinEdit");
    auto* ok = Child<QPushButton>(&dialog, "okButton");
    auto* info = Child<QLabel>(&dialog, "infoLabel");
    ASSERT_TRUE(oldPin && newPin && confirm && ok && info);
    EXPECT_EQ(dialog.windowTitle().toStdString(), GetParam().caption);
    EXPECT_EQ(info->text().toStdString(), GetParam().changeInfo);

    QTest::keyClicks(oldPin, "Old123");
    QTest::keyClicks(newPin, "Abcde");
    QTest::keyClicks(confirm, "Abcdef");
    // Five characters in the new PIN disable OK even though the other two fields have six.
    EXPECT_FALSE(ok->isEnabled()) << "five characters in one field";
    QTest::keyClicks(newPin, "f");
    EXPECT_TRUE(ok->isEnabled()) << "six in all three";
    SaveScreenshot(&dialog);

    // Each refusal keeps the dialog open with the focus on the new PIN; the same PIN as the
    // old one is refused before the confirmation is compared.
    const struct {
        const char* oldPin;
        const char* newPin;
        const char* confirm;
        // The language key and numeric id, both passed to Text to load the expected warning.
        const char* key;
        std::uint32_t id;
    } refusals[] = {
        {"Same12", "Same12", "Other1", "IDS_NEWPIN_SAME_AS_OLDPIN", IDS_NEWPIN_SAME_AS_OLDPIN},
        {"Old123", "Abc123", "Abc124", "IDS_NEWPIN_IS_NOT_MATCH_CONFIRM_PIN",
         IDS_NEWPIN_IS_NOT_MATCH_CONFIRM_PIN},
        {"Old123", "abcdef1", "abcdef1", "IDS_PIN_TOO_SIMPLE_MSG", IDS_PIN_TOO_SIMPLE_MSG},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.key);
        Retype(oldPin, refusal.oldPin);
        Retype(newPin, refusal.newPin);
        Retype(confirm, refusal.confirm);
        // Focus starts on the old PIN, so the check below shows the dialog moved it to the new PIN
        // itself.
        oldPin->setFocus();
        // Each click must add exactly one prompt.
        const std::size_t before = prompter.Prompts().size();
        QTest::mouseClick(ok, Qt::LeftButton);
        ASSERT_EQ(prompter.Prompts().size(), before + 1);
        EXPECT_EQ(prompter.Prompts().back().text, Text(refusal.key, refusal.id));
        EXPECT_EQ(prompter.Prompts().back().icon, PromptIcon::Warning);
        EXPECT_EQ(prompter.Prompts().back().parent, &dialog);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.focusWidget(), newPin);
    }
    // The last refusal is the too-simple one, so its text is checked against the language's start.
    EXPECT_EQ(prompter.Prompts().back().text.rfind(GetParam().tooSimpleStart, 0), 0u);

    // After a PIN too simple the OK button follows the fields as they are then.
    prompter.WhilePrompting([confirm] { confirm->setText("Abc"); });
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(ok->isEnabled());
    // Cleared so that later prompts change nothing.
    prompter.WhilePrompting(nullptr);

    // The old PIN is still the "Old123" left by the last refusal.
    Retype(newPin, "Abc123x");
    Retype(confirm, "Abc123x");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    PinBytes pin;
    // Both getters refill the same buffer, each returning its own length.
    std::uint32_t length = dialog.GetOldPin(&pin);
    EXPECT_EQ(PinText(pin, length), "Old123");
    length = dialog.GetNewPin(&pin);
    EXPECT_EQ(PinText(pin, length), "Abc123x");
    EXPECT_EQ(confirm->text().toStdString(), "Abc123x") << "the texts stay for the next round";
}

TEST_P(MessageBoxPrompter, ShowsTheTextUnderTheProgramsCaption) {
    const std::string tooSimple = Text("IDS_PIN_TOO_SIMPLE_MSG", IDS_PIN_TOO_SIMPLE_MSG);
    EXPECT_EQ(PromptAndClose(tooSimple, PromptIcon::Warning, PromptButtons::Ok, "TooSimple",
                             QMessageBox::Ok),
              PromptAnswer::Ok);
    // Fills the placeholder marked 'd' with 3.
    const std::string wrongPin =
        FillTextPlaceholder(Text("IDS_WRONG_PIN_MSG_FMT", IDS_WRONG_PIN_MSG_FMT), 'd', "3");
    EXPECT_EQ(PromptAndClose(wrongPin, PromptIcon::Information, PromptButtons::YesNo, "WrongPin",
                             QMessageBox::Yes),
              PromptAnswer::Yes);
    // An empty part saves no screenshot, and Escape must count as No.
    EXPECT_EQ(PromptAndClose(wrongPin, PromptIcon::Information, PromptButtons::YesNo, "",
                             QMessageBox::NoButton),
              PromptAnswer::No)
        << "Escape";
    const std::string noRoom = Text("IDS_NO_SHARED_MEMORY_MSG", IDS_NO_SHARED_MEMORY_MSG);
    // Every language's text must name /dev/shm.
    EXPECT_NE(noRoom.find("/dev/shm"), std::string::npos) << noRoom;
    EXPECT_EQ(PromptAndClose(noRoom, PromptIcon::Warning, PromptButtons::Ok, "NoSharedMemory",
                             QMessageBox::Ok),
              PromptAnswer::Ok);
}

// Each suite runs once for each of the three rows, under the prefix Languages.
INSTANTIATE_TEST_SUITE_P(Languages, VerifyPinDialog, testing::ValuesIn(kLanguages), PrintLanguage);
INSTANTIATE_TEST_SUITE_P(Languages, ChangePinDialog, testing::ValuesIn(kLanguages), PrintLanguage);
INSTANTIATE_TEST_SUITE_P(Languages, MessageBoxPrompter, testing::ValuesIn(kLanguages),
                         PrintLanguage);
