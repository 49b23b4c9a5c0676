/*
 * Tests the soft keyboard that CDlgBase builds for a PIN dialog, through CKeyboardDialog, which
 * assembles one CEditSafe and one plain line edit and ties installing the hook to the edit's
 * focus. Key draws come from CountingRandom, a counter, so each build of the keys is repeatable
 * yet differs from the one before. Tests show the keyboard with its toggle and click keys by
 * finding them in Keys() and clicking the centre of the matching layout rectangle. They then read
 * hook slot 0 and the edit's masks.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <cstring>
#include <string>

#include "safeui/DlgBase.h"
#include "safeui/HookBuffer.h"
#include "support/Screenshot.h"

namespace {

// Draws 0, 1, 2, ... : the first keys have the digits 2345678901 and the letters from j.
std::uint32_t g_nNextDraw = 0;
// Writes the counter's next value into the first min(length, 4) bytes, leaves any further bytes as
// they were, and never reports a failure.
QXR CountingRandom(std::uint8_t* buffer, std::size_t length) {
    const std::uint32_t value = g_nNextDraw++;
    std::memcpy(buffer, &value, std::min(length, sizeof(value)));
    return QXR_OK;
}

// A PIN dialog with one PIN edit and the soft keyboard, made the way the PIN dialogs are.
class CKeyboardDialog : public CDlgBase {
public:
    CKeyboardDialog() : CDlgBase(CountingRandom) {
        m_pEdit = new CEditSafe(Body());
        // The edit and the soft keyboard are both capped at the slot capacity, so typing and
        // clicking stop at the same count.
        m_pEdit->setMaxLength(kHookSlotCapacity);
        m_pOther = new QLineEdit(Body());
        auto* layout = new QVBoxLayout(Body());
        layout->addWidget(m_pEdit);
        layout->addWidget(m_pOther);
        SetCurrentPinEdit(m_pEdit);
        RememberPinEdit(m_pEdit);
        SetSoftKeyMaxLength(kHookSlotCapacity);
        BuildKeyboardKeys();
        // The hook exists only while the PIN edit has focus: gaining focus installs it on the edit
        // and losing focus removes it. This is why clicks do nothing once the other line edit is
        // focused.
        connect(m_pEdit, &CEditSafe::FocusEntered, this, [this] { Hook().InstallHook(m_pEdit); });
        connect(m_pEdit, &CEditSafe::FocusLeft, this, [this] { Hook().RemoveHook(); });
    }
    // Cuts the edit's focus connections first, so focus changes while the base class deletes the
    // child widgets no longer run these lambdas on a derived part already destroyed.
    ~CKeyboardDialog() override { m_pEdit->disconnect(this); }

    using CDlgBase::IsKeyboardShown;
    using CDlgBase::Keyboard;
    using CDlgBase::KeyboardToggle;

    CEditSafe* m_pEdit;
    QLineEdit* m_pOther;
};

class DlgBaseTest : public testing::Test {
protected:
    void SetUp() override {
        // The counter restarts here, after the fixture's dialog was built, so the draws made
        // during the test begin at 0 whatever test ran before.
        g_nNextDraw = 0;
        ClearAllHookBuffers();
        SelectHookBuffer(0);
        SetHookMaxLength(kHookSlotCapacity);
        m_dialog.show();
        QApplication::setActiveWindow(&m_dialog);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_dialog));
        // Slot 0 is cleared, selected and capped before the edit takes focus, because taking focus
        // is what installs the hook that records into it.
        m_dialog.m_pEdit->setFocus();
    }
    void TearDown() override { ClearAllHookBuffers(); }

    void ShowKeyboard() {
        QTest::mouseClick(m_dialog.KeyboardToggle(), Qt::LeftButton);
        ASSERT_TRUE(m_dialog.IsKeyboardShown());
    }

    // Clicks the first key that carries the character; '\1' Caps Lock, '\2' Backspace.
    void Click(char character) {
        const CKeyboard* keyboard = m_dialog.Keyboard();
        const auto& keys = keyboard->Keys();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const SoftKey& key = keys[i];
            // Special keys have no normal character and carry their code in shifted, which is how
            // '\1' and '\2' are found.
            const bool special = key.normal == 0 && key.shifted == character && character != 0;
            if (key.normal == character || special) {
                // Keys() and Layout().rects run in parallel, so the key's index picks its
                // rectangle, and the click lands in its centre on the keyboard widget.
                QTest::mouseClick(m_dialog.Keyboard(), Qt::LeftButton, Qt::NoModifier,
                                  keyboard->Layout().rects[i].center());
                return;
            }
        }
        ADD_FAILURE() << "no key " << character;
    }

    static std::string Recorded() {
        HookPinCopy copy;
        CopyHookBuffer(&copy, 0);
        // Reads slot 0 as text up to its first zero byte, so an empty slot gives "".
        return reinterpret_cast<const char*>(copy.Data());
    }

    CKeyboardDialog m_dialog;
};

TEST_F(DlgBaseTest, TheKeyboardStartsHiddenAndTheToggleShowsNewKeys) {
    const int cutHeight = m_dialog.height();
    EXPECT_FALSE(m_dialog.IsKeyboardShown());
    ShowKeyboard();
    EXPECT_GT(m_dialog.height(), cutHeight);
    EXPECT_EQ(m_dialog.KeyboardToggle()->text(), "Hide Keyboard<<");
    EXPECT_TRUE(m_dialog.m_pEdit->hasFocus()) << "the focus goes back to the PIN edit";
    const std::vector<SoftKey> shown = m_dialog.Keyboard()->Keys();

    QTest::mouseClick(m_dialog.KeyboardToggle(), Qt::LeftButton);
    EXPECT_FALSE(m_dialog.IsKeyboardShown());
    EXPECT_EQ(m_dialog.height(), cutHeight);
    EXPECT_EQ(m_dialog.KeyboardToggle()->text(), "Show Keyboard>>");
    ShowKeyboard();
    std::string before, after;
    // Joins each key's normal character, so any change of layout between the two showings makes
    // the strings differ.
    for (const SoftKey& key : shown) before += key.normal;
    for (const SoftKey& key : m_dialog.Keyboard()->Keys()) after += key.normal;
    EXPECT_NE(before, after) << "rebuilt with new draws";
}

TEST_F(DlgBaseTest, ClickedKeysFeedTheSlotAndTheEditGetsMasks) {
    ShowKeyboard();
    // Five clicks put five characters in the slot, while the edit shows only one mask per
    // character.
    for (char character : {'j', '7', '!', 'q', '/'}) Click(character);
    EXPECT_EQ(Recorded(), "j7!q/");
    EXPECT_EQ(m_dialog.m_pEdit->text(), "*****");
    Click('\2');
    EXPECT_EQ(Recorded(), "j7!q");
    EXPECT_EQ(m_dialog.m_pEdit->text(), "****");
    EXPECT_TRUE(m_dialog.m_pEdit->hasFocus());
}

TEST_F(DlgBaseTest, CapsLockShowsAndSendsUpperCaseLetters) {
    ShowKeyboard();
    Click('\1');
    EXPECT_TRUE(m_dialog.Keyboard()->IsCapsLockOn());
    // With Caps Lock on, 'k' and 'z' arrive in upper case and '5' is unchanged; once it is off,
    // 'k' is lower case again.
    for (char character : {'k', 'z', '5'}) Click(character);
    SaveScreenshot(&m_dialog);
    Click('\1');
    Click('k');
    EXPECT_EQ(Recorded(), "KZ5k");
    EXPECT_EQ(m_dialog.m_pEdit->text(), "****");
}

TEST_F(DlgBaseTest, KeysAreIgnoredWhileAnotherControlHasTheFocus) {
    ShowKeyboard();
    m_dialog.m_pOther->setFocus();
    // Both a character and Backspace are dropped, and neither reaches the focused line edit
    // instead.
    Click('a');
    Click('\2');
    EXPECT_EQ(Recorded(), "");
    EXPECT_EQ(m_dialog.m_pEdit->text(), "");
    EXPECT_EQ(m_dialog.m_pOther->text(), "");
}

TEST_F(DlgBaseTest, SixteenCharactersAtMostAndBackspaceStillWorks) {
    ShowKeyboard();
    // Eighteen clicks of '0' + i % 10 offer 0 to 9 and then 0 to 7; only the first sixteen are
    // kept, and two Backspaces then leave fourteen.
    for (int i = 0; i < 18; ++i) Click('0' + i % 10);
    EXPECT_EQ(Recorded(), "0123456789012345");
    EXPECT_EQ(m_dialog.m_pEdit->text(), QString(16, u'*'));
    Click('\2');
    Click('\2');
    EXPECT_EQ(Recorded(), "01234567890123");
    EXPECT_EQ(m_dialog.m_pEdit->text(), QString(14, u'*'));
}

}  // namespace
