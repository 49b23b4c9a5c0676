/*
 * Exercises CEditSafe with CSafeHOOKKeyboard installed on it, inside a dialog that also has a
 * plain line edit and a default button. Typed characters must reach hook slot 0 while the edit
 * holds only one '*' per character. The other routes tested, such as paste, input-method commits,
 * drops, selection and caret keys, must change neither. SetUp shows and focuses the dialog before
 * it clears the slots and installs the hook, and TearDown removes the hook before clearing, so
 * each test starts and ends with empty slots.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>

#include "safeui/EditSafe.h"
#include "safeui/HookBuffer.h"
#include "safeui/SafeHookKeyboard.h"
#include "support/Screenshot.h"

namespace {

// A dialog with a PIN edit, as the PIN dialogs have it: the hook on the edit, slot 0
// selected, Enter for the default button.
class EditSafeTest : public testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QVBoxLayout(&m_dialog);
        m_pEdit = new CEditSafe(&m_dialog);
        m_pEdit->setMaxLength(kHookSlotCapacity);
        m_pOther = new QLineEdit(&m_dialog);
        m_pDefault = new QPushButton("OK", &m_dialog);
        m_pDefault->setDefault(true);
        layout->addWidget(m_pEdit);
        layout->addWidget(m_pOther);
        layout->addWidget(m_pDefault);
        m_dialog.show();
        QApplication::setActiveWindow(&m_dialog);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_dialog));
        m_pEdit->setFocus();
        ASSERT_TRUE(m_pEdit->hasFocus());

        ClearAllHookBuffers();
        SelectHookBuffer(0);
        SetHookMaxLength(kHookSlotCapacity);
        // InstallHook reports success; asserting it stops a test whose keys would otherwise reach
        // no slot.
        ASSERT_TRUE(m_hook.InstallHook(m_pEdit));
    }
    void TearDown() override {
        m_hook.RemoveHook();
        ClearAllHookBuffers();
    }

    static std::string Recorded() {
        HookPinCopy copy;
        CopyHookBuffer(&copy, 0);
        return reinterpret_cast<const char*>(copy.Data());
    }

    // What the layout delivers for a key: its text with Shift and Caps Lock applied.
    void Type(Qt::Key key, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The event's text, not its key code or modifiers, decides the recorded character, so each
        // call names the text a layout would deliver.
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(m_pEdit, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(m_pEdit, &release);
    }

    void ExpectNothingTaken() {
        EXPECT_EQ(Recorded(), "");
        EXPECT_EQ(m_pEdit->text(), "");
    }

    QDialog m_dialog;
    CEditSafe* m_pEdit = nullptr;
    QLineEdit* m_pOther = nullptr;
    QPushButton* m_pDefault = nullptr;
    CSafeHOOKKeyboard m_hook;
};

TEST_F(EditSafeTest, TypedCharactersGoToTheSlotAndTheEditShowsMasks) {
    // QTest sends the characters' own texts; Shift+Key_1 would arrive as "1", as the
    // keyboard layout is not applied.
    QTest::keyClicks(m_pEdit, "aB3!");
    EXPECT_EQ(Recorded(), "aB3!");
    EXPECT_EQ(m_pEdit->text(), "****");
    EXPECT_EQ(m_pEdit->displayText().count(u'a') + m_pEdit->displayText().count(u'B'), 0);
    SaveScreenshot(&m_dialog);

    QTest::keyClick(m_pEdit, Qt::Key_Backspace);
    // Backspace takes the last character from the slot and one mask from the edit.
    EXPECT_EQ(Recorded(), "aB3");
    EXPECT_EQ(m_pEdit->text(), "***");
}

TEST_F(EditSafeTest, CapsLockAndShiftComeWithTheLayoutsText) {
    Type(Qt::Key_A, "A");                     // Caps Lock on
    Type(Qt::Key_A, "a", Qt::ShiftModifier);  // Caps Lock on, Shift held
    Type(Qt::Key_1, "!", Qt::ShiftModifier);
    Type(Qt::Key_1, "1", Qt::KeypadModifier);  // the keypad's "1" whatever Shift says
    Type(Qt::Key_Slash, "/", Qt::KeypadModifier);
    // Shift with Key_A and the text "a" records 'a': what is recorded follows the delivered text.
    EXPECT_EQ(Recorded(), "Aa!1/");
    EXPECT_EQ(m_pEdit->text(), "*****");
}

TEST_F(EditSafeTest, TheKeypadSlashIsRecordedOnItsPress) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Slash, Qt::KeypadModifier, "/");
    QApplication::sendEvent(m_pEdit, &press);
    // Recorded as soon as the press arrives; the release that follows adds no second '/'.
    EXPECT_EQ(Recorded(), "/");
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Slash, Qt::KeypadModifier, "/");
    QApplication::sendEvent(m_pEdit, &release);
    EXPECT_EQ(Recorded(), "/");
}

TEST_F(EditSafeTest, SixteenCharactersAtMostAndBackspaceOnEmptyDoesNothing) {
    QTest::keyClick(m_pEdit, Qt::Key_Backspace);
    ExpectNothingTaken();
    QTest::keyClicks(m_pEdit, "0123456789abcdefXYZ");
    // Of the 19 characters offered only sixteen are kept, and "XYZ" is dropped.
    EXPECT_EQ(Recorded(), "0123456789abcdef");
    EXPECT_EQ(m_pEdit->text(), QString(16, u'*'));
}

TEST_F(EditSafeTest, PasteInputMethodDropAndOtherCharactersTakeNothing) {
    QApplication::clipboard()->setText("123456");
    // Ctrl+V, Shift+Insert and a middle click are the three usual paste routes; none of them takes
    // the clipboard's digits.
    QTest::keyClick(m_pEdit, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(m_pEdit, Qt::Key_Insert, Qt::ShiftModifier);
    QTest::mouseClick(m_pEdit, Qt::MiddleButton);
    ExpectNothingTaken();

    QInputMethodEvent commit;
    commit.setCommitString("654321");
    // A committed input-method string is ignored, even though the same digits would be accepted if
    // typed.
    QApplication::sendEvent(m_pEdit, &commit);
    ExpectNothingTaken();

    QMimeData dragged;
    dragged.setText("135790");
    QDropEvent drop(m_pEdit->rect().center(), Qt::CopyAction, &dragged, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(m_pEdit, &drop);
    ExpectNothingTaken();

    for (const char* outside : {" ", "\xC3\xA9", "\xE2\x82\xAC", "\xE4\xB8\xAD"})
        Type(Qt::Key_unknown, QString::fromUtf8(outside));
    ExpectNothingTaken();
}

TEST_F(EditSafeTest, CopyCutSelectionAndCaretKeysChangeNothing) {
    QTest::keyClicks(m_pEdit, "secret");
    QApplication::clipboard()->setText("marker");
    // Select all, copy and cut; none of them may reach the clipboard, which keeps "marker".
    for (Qt::Key key : {Qt::Key_A, Qt::Key_C, Qt::Key_X})
        QTest::keyClick(m_pEdit, key, Qt::ControlModifier);
    for (Qt::Key key : {Qt::Key_Left, Qt::Key_Home, Qt::Key_Delete, Qt::Key_Escape})
        QTest::keyClick(m_pEdit, key);
    QTest::keyClick(m_pEdit, Qt::Key_Left, Qt::ShiftModifier);
    QTest::mouseDClick(m_pEdit, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "marker");
    EXPECT_FALSE(m_pEdit->hasSelectedText());
    // 6 is the end of "secret", so none of Left, Home, Shift+Left or the double click moved the
    // caret, and Delete removed nothing.
    EXPECT_EQ(m_pEdit->cursorPosition(), 6);

    QTest::keyClick(m_pEdit, Qt::Key_Z);
    EXPECT_EQ(Recorded(), "secretz") << "still at the end";
    EXPECT_TRUE(m_dialog.isVisible()) << "Escape does not close the dialog";
}

TEST_F(EditSafeTest, EnterReachesTheDefaultButtonAndTabMovesOn) {
    bool clicked = false;
    QObject::connect(m_pDefault, &QPushButton::clicked, [&] { clicked = true; });
    // Return is passed on to the dialog, whose default button is clicked.
    QTest::keyClick(m_pEdit, Qt::Key_Return);
    EXPECT_TRUE(clicked);

    QTest::keyClick(m_pEdit, Qt::Key_Tab);
    EXPECT_TRUE(m_pOther->hasFocus());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr) << "the grab ends with the focus";
    // Neither Return nor Tab is recorded.
    ExpectNothingTaken();
}

TEST_F(EditSafeTest, TheEditHoldsTheKeyboardWhileFocused) {
    EXPECT_EQ(QWidget::keyboardGrabber(), m_pEdit);
    m_pOther->setFocus();
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    m_pEdit->setFocus();
    EXPECT_EQ(QWidget::keyboardGrabber(), m_pEdit);
    // Removing the hook ends the grab even though the edit still has focus.
    m_hook.RemoveHook();
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

TEST_F(EditSafeTest, KeysThatReachTheWindowAreHeldBackButEnter) {
    bool clicked = false;
    QObject::connect(m_pDefault, &QPushButton::clicked, [&] { clicked = true; });
    // Keys sent to the dialog itself: Escape is held back, so the dialog stays open, while Return
    // still clicks the default button.
    QTest::keyClick(&m_dialog, Qt::Key_Escape);
    EXPECT_TRUE(m_dialog.isVisible());
    QTest::keyClick(&m_dialog, Qt::Key_Return);
    EXPECT_TRUE(clicked);
}

TEST_F(EditSafeTest, WithoutTheHookTypedKeysAreNeitherRecordedNorShown) {
    m_hook.RemoveHook();
    QTest::keyClicks(m_pEdit, "abc123");
    ExpectNothingTaken();
}

// A stand-in for an input method such as a Chinese one: like Qt's platform input context
// it takes the keys of a focus widget that accepts input methods and commits text itself.
class ComposingInputMethod : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Acts only on key presses sent to widgets, and only when the widget answers the ImEnabled
        // query with true; any other event passes on untouched.
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        QInputMethodQueryEvent query(Qt::ImEnabled);
        QApplication::sendEvent(watched, &query);
        if (!query.value(Qt::ImEnabled).toBool()) return false;
        QInputMethodEvent commit;
        commit.setCommitString(static_cast<QKeyEvent*>(event)->text());
        QApplication::sendEvent(watched, &commit);
        // Returning true swallows the key press, so the widget sees only the commit.
        return true;
    }
};

TEST_F(EditSafeTest, DigitsArriveWhileAnInputMethodIsActive) {
    // The edit keeps input methods off, so it answers ImEnabled with false, keeps its own key
    // presses and records them.
    EXPECT_FALSE(m_pEdit->testAttribute(Qt::WA_InputMethodEnabled));
    ComposingInputMethod inputMethod;
    qApp->installEventFilter(&inputMethod);
    QTest::keyClicks(m_pEdit, "246810");

    // A plain password edit gives its keys to the input method.
    QLineEdit plain;
    plain.setEchoMode(QLineEdit::Password);
    // The plain edit answers true, so its keys turn into commits, which it inserts as text.
    QTest::keyClicks(&plain, "13579");
    qApp->removeEventFilter(&inputMethod);

    EXPECT_EQ(Recorded(), "246810");
    EXPECT_EQ(m_pEdit->text(), "******");
    EXPECT_EQ(plain.text(), "13579") << "the input method took these";
}

TEST_F(EditSafeTest, AClickPutsTheCaretAtTheEndAndSelectsNothing) {
    m_pOther->setFocus();
    m_pEdit->setText("****");
    m_pEdit->setCursorPosition(1);
    // A click near the left edge, with the caret at 1, still leaves the caret at the end, 4.
    QTest::mouseClick(m_pEdit, Qt::LeftButton, Qt::NoModifier, QPoint(2, m_pEdit->height() / 2));
    EXPECT_TRUE(m_pEdit->hasFocus());
    EXPECT_EQ(m_pEdit->cursorPosition(), 4);
    // A drag from right to left selects nothing.
    QTest::mousePress(m_pEdit, Qt::LeftButton, Qt::NoModifier, QPoint(m_pEdit->width() - 4, 5));
    QTest::mouseMove(m_pEdit, QPoint(2, 5));
    QTest::mouseRelease(m_pEdit, Qt::LeftButton, Qt::NoModifier, QPoint(2, 5));
    EXPECT_FALSE(m_pEdit->hasSelectedText());
    EXPECT_EQ(m_pEdit->contextMenuPolicy(), Qt::NoContextMenu);
}

}  // namespace

// Sixteen masks in an edit of the width for sixteen: none is scrolled out, so the edit looks
// the same whether its caret is at the end or at the start. A narrower edit scrolls.
TEST(EditSafeWidth, SixteenMasksFitTheWidthForSixteen) {
    for (const int narrower : {0, 8}) {
        SCOPED_TRACE(narrower);
        CEditSafe edit;
        // The first pass gets exactly the width for sixteen masks, the second 8 pixels less.
        edit.setFixedWidth(edit.WidthForMasks(16) - narrower);
        edit.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
        for (int i = 0; i < 16; ++i) edit.AppendMask();
        // Without focus no caret is drawn, so the two grabs can differ only if the text has
        // scrolled.
        edit.clearFocus();
        const QImage atEnd = edit.grab().toImage();
        edit.setCursorPosition(0);
        const QImage atStart = edit.grab().toImage();
        // The images should match only at full width; 8 pixels narrower, the masks scroll, and a
        // caret at the start shows a different view.
        EXPECT_EQ(atEnd == atStart, narrower == 0);
    }
}
