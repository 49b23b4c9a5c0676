/*
 * Opens the SafeUI dialogs from the loaded library under different LC_ALL values and checks their
 * texts in English, Traditional Chinese and Simplified Chinese, with German falling back to
 * English. Each dialog is created inside a ScopedVariable, so the locale is set only while the
 * dialog is being made. Later tests check layout in each locale's resolved Chinese font: no
 * wrapped line of a label may hold a single character, and buttons must fit their captions inside
 * the dialog. Screenshots are saved for each case along the way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTextLayout>
#include <cstdio>
#include <string>
#include <utility>

#include "MockPinDevice.h"
#include "SafeUIModule.h"
#include "support/ScopedVariable.h"
#include "support/Screenshot.h"

namespace {

using testing::NiceMock;
using testing::Return;

// The library's threads follow the locale of messages; LC_ALL decides here.
class DialogLanguage : public testing::Test {
protected:
    void SetUp() override {
        m_createSafeUI = LoadCreateSafeUI();
        ASSERT_NE(m_createSafeUI, nullptr) << dlerror();
        // Two remaining tries make the verify dialog open with its retry message, which the tests
        // compare.
        m_device.HasTries(2);
    }
    void TearDown() override {
        // Releases a dialog still open when a test ends; Close nulls the pointer so a dialog is
        // never released twice.
        if (m_pUI) m_pUI->Release();
    }

    QDialog* OpenIn(const char* locale) {
        // LC_ALL holds only until OpenModeless returns, which is enough because a dialog keeps the
        // language it was created in.
        ScopedVariable language("LC_ALL", locale);
        return OpenModeless(m_createSafeUI, SAFEUI_VERIFY_USER_PIN, &m_device, &m_pUI);
    }

    void Close() {
        m_pUI->Release();
        m_pUI = nullptr;
    }

    CreateSafeUIFunction m_createSafeUI = nullptr;
    NiceMock<MockPinDevice> m_device;
    ISafeUI* m_pUI = nullptr;
};

TEST_F(DialogLanguage, GermanGetsEnglishAndTheThreadFollowsItsLocaleAfterwards) {
    QDialog* dialog = OpenIn("de_DE.UTF-8");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Verify User PIN");
    EXPECT_EQ(MessageOf(dialog), "Wrong password, the times you can re-try:2");
    Close();

    // Had the scope left the thread at English, this dialog would be English too.
    dialog = OpenIn("zh_TW.UTF-8");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "驗證使用者PIN碼");
}

TEST_F(DialogLanguage, TraditionalChinese) {
    QDialog* dialog = OpenIn("zh_TW.UTF-8");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "驗證使用者PIN碼");
    EXPECT_EQ(dialog->findChild<QPushButton*>("cancelButton")->text(), "取消");
    EXPECT_EQ(MessageOf(dialog), "密碼錯誤，剩餘重試次數：2");
    SaveScreenshot(dialog);
}

TEST_F(DialogLanguage, SimplifiedChinese) {
    QDialog* dialog = OpenIn("zh_CN.UTF-8");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "验证用户PIN码");
    EXPECT_EQ(dialog->findChild<QLabel*>("lengthHint")->text(), "密码长度为6~16个字符");
    SaveScreenshot(dialog);
}

// No wrapped line of the label holds a single character.
void ExpectNoLoneCharacterLine(const QLabel* label) {
    // Lays the label's text out again in its own font, wrapping at its contents width, and
    // requires every resulting line to hold more than one character.
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label->contentsRect().width());
        EXPECT_GT(line.textLength(), 1) << label->text().toStdString();
    }
    layout.endLayout();
}

// The family fontconfig gives Chinese text under a Chinese locale, which the desktop's
// Qt resolves for the dialogs' Chinese texts; empty when fontconfig names none.
std::string ChineseLocaleFontFamily(const char* language) {
    // fc-match prints the first family name of the sans font chosen for the given language; the
    // output is read in 256-byte pieces, and the result stays empty if popen fails.
    const std::string command =
        std::string("fc-match -f '%{family[0]}' 'sans:lang=") + language + "'";
    std::string family;
    if (FILE* output = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, output)) family += buffer;
        ::pclose(output);
    }
    return family;
}

// The caption of the button is drawn whole, inside the dialog.
void ExpectWholeInside(const QDialog* dialog, const QPushButton* button) {
    // The button must be at least 8 pixels wider than its caption, and its right edge, mapped into
    // dialog coordinates, must not pass the dialog's width.
    EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + 8)
        << button->text().toStdString();
    EXPECT_LE(button->mapTo(dialog, QPoint(button->width(), 0)).x(), dialog->width())
        << button->text().toStdString();
}

// The length hint in the font a Chinese locale resolves, at the sizes of 9 points on
// displays of 96, 100 and 144 dpi: its last character stays on the line of the others.
TEST_F(DialogLanguage, TheChineseLengthHintStaysOnOneLineInTheLocalesFont) {
    // Kept so the global application font, changed for each size below, can be put back for the
    // tests that follow.
    const QFont applicationFont = QApplication::font();
    for (const auto& [locale, language] :
         {std::pair{"zh_CN.UTF-8", "zh-cn"}, std::pair{"zh_TW.UTF-8", "zh-tw"}}) {
        const std::string family = ChineseLocaleFontFamily(language);
        ASSERT_FALSE(family.empty()) << "fontconfig names no font for " << language;
        // 9 points scaled for 96, 100 and 144 dpi gives 9, 9.375 and 13.5 points; the screenshot
        // name turns these back into 96, 100 and 144.
        for (double pointSize : {9.0, 9.0 * 100 / 96, 9.0 * 144 / 96}) {
            SCOPED_TRACE(std::string(locale) + " " + family + " " + std::to_string(pointSize));
            QFont font(QString::fromStdString(family));
            font.setPointSizeF(pointSize);
            QApplication::setFont(font);
            QDialog* dialog = OpenIn(locale);
            ASSERT_NE(dialog, nullptr);
            auto* hint = dialog->findChild<QLabel*>("lengthHint");
            // Confirms the hint really uses the fontconfig family, so the wrapping check measures
            // that font and not a substitute.
            ASSERT_EQ(hint->font().family().toStdString(), family);
            ExpectNoLoneCharacterLine(hint);
            ExpectNoLoneCharacterLine(dialog->findChild<QLabel*>("pinLabel"));
            // std::string(locale, 5) keeps the first five characters, for example "zh_CN".
            SaveScreenshot(dialog, (std::string(locale, 5) + "-" +
                                    std::to_string(static_cast<int>(pointSize * 96 / 9)) + "dpi")
                                       .c_str());
            Close();
        }
    }
    QApplication::setFont(applicationFont);
}

// The dialogs as a user of each language meets them: sixteen masks typed, the keyboard
// shown, a locked PIN's disabled buttons.
TEST_F(DialogLanguage, EachDialogInEachLanguage) {
    for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8"}) {
        SCOPED_TRACE(locale);
        const std::string name(locale, 5);
        // Restores two tries each time round, because the locked case at the end of the previous
        // locale set zero.
        m_device.HasTries(2);
        QDialog* dialog = OpenIn(locale);
        ASSERT_NE(dialog, nullptr);
        TypeInto(dialog, "pinEdit", "abcdefghijklmnop");
        ExpectNoLoneCharacterLine(dialog->findChild<QLabel*>("lengthHint"));
        SaveScreenshot(dialog, (name + "-Verify").c_str());
        Close();

        {
            // The block ends the LC_ALL scope right after creation, as OpenIn does for the verify
            // dialog.
            ScopedVariable language("LC_ALL", locale);
            dialog = OpenModeless(m_createSafeUI, SAFEUI_CHANGE_USER_PIN, &m_device, &m_pUI);
        }
        ASSERT_NE(dialog, nullptr);
        TypeInto(dialog, "firstPinEdit", "abcdefghijklmnop");
        auto* toggle = dialog->findChild<QPushButton*>("keyboardToggle");
        ExpectWholeInside(dialog, toggle);
        ExpectNoLoneCharacterLine(dialog->findChild<QLabel*>("lengthHint"));
        SaveScreenshot(dialog, (name + "-Change").c_str());
        // Showing the keyboard can change the toggle's caption, so the fit check is repeated
        // afterwards.
        QTest::mouseClick(toggle, Qt::LeftButton);
        ExpectWholeInside(dialog, toggle);
        SaveScreenshot(dialog, (name + "-ChangeKeyboard").c_str());
        Close();

        // Zero of ten tries makes the unlock dialog open locked, with OK and the keyboard toggle
        // disabled.
        m_device.HasTries(0, 10);
        {
            ScopedVariable language("LC_ALL", locale);
            dialog = OpenModeless(m_createSafeUI, SAFEUI_UNLOCK_PIN, &m_device, &m_pUI);
        }
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->findChild<QPushButton*>("okButton")->isEnabled());
        EXPECT_FALSE(dialog->findChild<QPushButton*>("keyboardToggle")->isEnabled());
        SaveScreenshot(dialog, (name + "-Locked").c_str());
        Close();
    }
}

TEST_F(DialogLanguage, AnOpenDialogKeepsTheLanguageItWasMadeIn) {
    QDialog* dialog = OpenIn("zh_TW.UTF-8");
    ASSERT_NE(dialog, nullptr);
    // Changing LC_ALL after the dialog is open must not change the language of the message
    // produced by the failed verification.
    ScopedVariable changed("LC_ALL", "en_US.UTF-8");
    EXPECT_CALL(m_device, VerifyPIN).WillOnce(Return(0xC00063C1));
    EnterPin(dialog, "123456");
    EXPECT_EQ(MessageOf(dialog), "密碼錯誤，剩餘重試次數：1");
}

}  // namespace
