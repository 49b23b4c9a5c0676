/*
 * Tests the SafeUI PIN verification dialog against a mocked PIN device, using the module's create
 * function that SetUp loads. A test either opens the dialog modelessly and drives it directly, or
 * runs it modally: the action given to ModalDialogAction must have worked the dialog by the time
 * creation returns. Either way m_pUI holds the created object, and TearDown releases it and checks
 * that no SafeUI dialog is left shown. The mock's VerifyPIN and GetPinTryCounter expectations
 * decide what the device answers. The tests then check the result code, the message, whether the
 * edit was emptied and whether the inputs stay enabled.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLineEdit>
#include <cstdio>
#include <ostream>
#include <string>

#include "MockPinDevice.h"
#include "SafeUIModule.h"
#include "support/Screenshot.h"

namespace {

using testing::_;
using testing::NiceMock;
using testing::Return;
using testing::StrEq;

// Message shown once the PIN is locked; the answer test also uses it to tell a locked dialog,
// whose inputs must be disabled.
constexpr const char* kLockedText =
    "You have entered wrong device password 10 times, the device is locked, you need to unlock "
    "it.";
// Shown when OK is clicked with fewer than six characters; the device is then never asked.
constexpr const char* kLengthText = "The password must be 6-16 characters,Please try again.";

class VerifyPinDialog : public testing::Test {
protected:
    // The fixture fails if the module's create function can't be loaded, and prints the loader's
    // error. HasTries(5, 10) draws no warning at open: as VerifyPinTriesAtStart shows, the first
    // argument is what the user dialog reads, and 3 left already shows nothing.
    void SetUp() override {
        m_createSafeUI = LoadCreateSafeUI();
        ASSERT_NE(m_createSafeUI, nullptr) << dlerror();
        m_device.HasTries(5, 10);
    }
    // Tests that release m_pUI themselves either set it to nullptr or reopen into it, so nothing
    // is released twice here.
    void TearDown() override {
        if (m_pUI) m_pUI->Release();
        EXPECT_EQ(ShownSafeUIDialog(), nullptr);
    }

    // OpenModeless stores the created object in m_pUI; callers assert on the returned dialog
    // before using it.
    QDialog* Open(std::uint32_t type) {
        return OpenModeless(m_createSafeUI, type, &m_device, &m_pUI);
    }

    // Runs the dialog of the type modally; the action works it.
    std::int32_t RunModal(std::uint32_t type, std::function<void(QDialog*)> action) {
        // Armed before creation so that it works the modal dialog while it is open; Ran() checks
        // that it did.
        ModalDialogAction running(std::move(action));
        m_pUI = m_createSafeUI(0, type, &m_device, nullptr);
        EXPECT_TRUE(running.Ran());
        EXPECT_NE(m_pUI, nullptr);
        // When creation gave no object, 99 is returned so the caller's comparison fails instead of
        // dereferencing null.
        return m_pUI ? m_pUI->GetResult() : 99;
    }

    // True only while both the PIN edit and OK are enabled; a locked or unreadable device disables
    // them and leaves Cancel as the only way out.
    static bool InputsEnabled(const QDialog* dialog) {
        return dialog->findChild<QWidget*>("pinEdit")->isEnabled() &&
               dialog->findChild<QWidget*>("okButton")->isEnabled();
    }

    CreateSafeUIFunction m_createSafeUI = nullptr;
    // NiceMock, so calls that a test doesn't expect, such as counter reads, pass without warnings.
    NiceMock<MockPinDevice> m_device;
    ISafeUI* m_pUI = nullptr;
};

// One device answer: the dialog type, the status VerifyPIN returns, the result GetResult must then
// give and the message the dialog must show.
struct AnswerCase {
    std::uint32_t type;
    QXR status;
    std::int32_t result;
    const char* message;
};

// gtest uses this to print a failing parameter, as the PIN kind and the status in hex.
void PrintTo(const AnswerCase& answer, std::ostream* out) {
    *out << (answer.type == SAFEUI_VERIFY_SO_PIN ? "SO " : "user ") << std::hex << "0x"
         << answer.status;
}

// Builds the test name suffix from the kind and the status as eight uppercase hex digits; the
// longest, "User_" plus eight digits and the NUL, takes 14 of the 32 bytes.
std::string AnswerName(const testing::TestParamInfo<AnswerCase>& info) {
    char name[32];
    std::snprintf(name, sizeof(name), "%s_%08X",
                  info.param.type == SAFEUI_VERIFY_SO_PIN ? "SO" : "User", info.param.status);
    return name;
}

class VerifyPinAnswer : public VerifyPinDialog, public testing::WithParamInterface<AnswerCase> {};

TEST_P(VerifyPinAnswer, GivesTheResultAndTheMessage) {
    const AnswerCase& answer = GetParam();
    // The dialog type picks the device PIN type, so each case also checks that the PIN goes to the
    // matching slot.
    const std::uint32_t pinType = answer.type == SAFEUI_VERIFY_SO_PIN ? PIN_TYPE_SO : PIN_TYPE_USER;
    // WillOnce also limits the call count to one, so a second verify, or none at all, fails the
    // test.
    EXPECT_CALL(m_device, VerifyPIN(StrEq("Pin-1234"), pinType)).WillOnce(Return(answer.status));
    QDialog* dialog = Open(answer.type);
    ASSERT_NE(dialog, nullptr);
    // Until an answer arrives, the dialog reports failure.
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_FAILED) << "undecided";

    EnterPin(dialog, "Pin-1234");
    EXPECT_EQ(m_pUI->GetResult(), answer.result);
    EXPECT_EQ(MessageOf(dialog), answer.message);
    // The edit is emptied after every answer, right or wrong.
    EXPECT_EQ(dialog->findChild<QLineEdit*>("pinEdit")->text(), "");
    SaveScreenshot(dialog);
    if (answer.result == SAFEUI_RESULT_OK) {
        // The close may come after the answer handling returns, hence the wait.
        EXPECT_TRUE(QTest::qWaitFor([dialog] { return !dialog->isVisible(); }));
    } else {
        EXPECT_TRUE(dialog->isVisible());
        // Only a locked answer disables the inputs; wrong-PIN and device-error answers leave them
        // enabled for another try.
        const bool locked = std::string(answer.message) == kLockedText;
        EXPECT_EQ(InputsEnabled(dialog), !locked);
    }
}

// Lists statuses for both PIN types. The same lock statuses expect -1 from the user dialog and -2
// from the SO dialog.
INSTANTIATE_TEST_SUITE_P(
    Answers, VerifyPinAnswer,
    testing::Values(AnswerCase{SAFEUI_VERIFY_USER_PIN, QXR_OK, 0, ""},
                    AnswerCase{SAFEUI_VERIFY_USER_PIN, 0xC00063C2, 2,
                               "Wrong password, the times you can re-try:2"},
                    AnswerCase{SAFEUI_VERIFY_USER_PIN, 0xC00063C0, -1, kLockedText},
                    AnswerCase{SAFEUI_VERIFY_USER_PIN, 0xC0006983, -1, kLockedText},
                    AnswerCase{SAFEUI_VERIFY_USER_PIN, QXR_PIN_LOCKED, -1, kLockedText},
                    AnswerCase{SAFEUI_VERIFY_USER_PIN, QXR_DEVICE_ERROR, -1,
                               "Failed in verify the PIN "},
                    AnswerCase{SAFEUI_VERIFY_USER_PIN, 0xC0006A82, -1, "Failed in verify the PIN "},
                    AnswerCase{SAFEUI_VERIFY_SO_PIN, QXR_OK, 0, ""},
                    AnswerCase{SAFEUI_VERIFY_SO_PIN, 0xC00063C1, 1,
                               "Wrong password, the times you can re-try:1"},
                    AnswerCase{SAFEUI_VERIFY_SO_PIN, 0xC00063C0, -2, kLockedText},
                    AnswerCase{SAFEUI_VERIFY_SO_PIN, 0xC0006983, -2, kLockedText},
                    AnswerCase{SAFEUI_VERIFY_SO_PIN, QXR_PIN_LOCKED, -2, kLockedText}),
    AnswerName);

// Checks the texts of both dialog types, that the virtual keyboard and its toggle are hidden by
// default, and that no message shows at open.
TEST_F(VerifyPinDialog, AsksForThePinOfItsType) {
    QDialog* dialog = Open(SAFEUI_VERIFY_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Verify User PIN");
    EXPECT_EQ(dialog->findChild<QLabel*>("pinLabel")->text(), "Enter password ");
    EXPECT_EQ(dialog->findChild<QLabel*>("lengthHint")->text(), "The password 6~16 characters");
    EXPECT_EQ(dialog->findChild<QPushButton*>("okButton")->text(), "OK");
    EXPECT_EQ(dialog->findChild<QPushButton*>("cancelButton")->text(), "CANCEL");
    EXPECT_FALSE(dialog->findChild<QWidget*>("keyboardToggle")->isVisible());
    EXPECT_FALSE(dialog->findChild<QWidget*>("keyboard")->isVisible());
    EXPECT_EQ(MessageOf(dialog), "");
    SaveScreenshot(dialog, "user");
    // Released so the SO dialog can be opened; Open puts the new object in m_pUI for TearDown.
    m_pUI->Release();

    // Opening the SO dialog must read the SO try counter.
    EXPECT_CALL(m_device, GetPinTryCounter(_, PIN_TYPE_SO));
    dialog = Open(SAFEUI_VERIFY_SO_PIN);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Verify SO PIN");
    EXPECT_EQ(dialog->findChild<QLabel*>("pinLabel")->text(), "Enter administrator passwrod");
    SaveScreenshot(dialog, "SO");
}

TEST_F(VerifyPinDialog, ModalSuccessClosesWithResultZero) {
    EXPECT_CALL(m_device, VerifyPIN(StrEq("123456"), PIN_TYPE_USER)).WillOnce(Return(QXR_OK));
    EXPECT_EQ(RunModal(SAFEUI_VERIFY_USER_PIN, [](QDialog* dialog) { EnterPin(dialog, "123456"); }),
              SAFEUI_RESULT_OK);
}

// The SO dialog must hand the PIN to the device as an SO PIN.
TEST_F(VerifyPinDialog, ModalSOPinIsVerifiedAsTheSOPin) {
    EXPECT_CALL(m_device, VerifyPIN(StrEq("admin-pin"), PIN_TYPE_SO)).WillOnce(Return(QXR_OK));
    EXPECT_EQ(
        RunModal(SAFEUI_VERIFY_SO_PIN, [](QDialog* dialog) { EnterPin(dialog, "admin-pin"); }),
        SAFEUI_RESULT_OK);
}

// Cancel needs no device call and gives the cancelled result, and it does the same after a locked
// answer has disabled the inputs.
TEST_F(VerifyPinDialog, CancelGivesMinusTwoAlsoAfterALockedAnswer) {
    EXPECT_CALL(m_device, VerifyPIN(_, _)).Times(0);
    EXPECT_EQ(RunModal(SAFEUI_VERIFY_USER_PIN, [](QDialog* dialog) { ClickCancel(dialog); }),
              SAFEUI_RESULT_CANCELLED);
    // Released and cleared so that the second run starts fresh and TearDown doesn't release the
    // object again.
    m_pUI->Release();
    m_pUI = nullptr;

    // Drops the Times(0) expectation so that the second run may verify once, then sets the
    // counters again as SetUp does.
    testing::Mock::VerifyAndClearExpectations(&m_device);
    m_device.HasTries(5, 10);
    EXPECT_CALL(m_device, VerifyPIN(_, _)).WillOnce(Return(QXR_PIN_LOCKED));
    EXPECT_EQ(RunModal(SAFEUI_VERIFY_USER_PIN,
                       [](QDialog* dialog) {
                           EnterPin(dialog, "123456");
                           EXPECT_EQ(MessageOf(dialog), kLockedText);
                           ClickCancel(dialog);
                       }),
              SAFEUI_RESULT_CANCELLED);
}

// A counter that can't be read shows the device error and disables the inputs before any PIN is
// typed, while Cancel still works.
TEST_F(VerifyPinDialog, UnreadableCountersLeaveOnlyCancel) {
    EXPECT_CALL(m_device, GetPinTryCounter(_, PIN_TYPE_USER)).WillOnce(Return(QXR_DEVICE_ERROR));
    EXPECT_CALL(m_device, VerifyPIN(_, _)).Times(0);
    QDialog* dialog = Open(SAFEUI_VERIFY_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(MessageOf(dialog), "The device error,please exit and re-pluggable devices.");
    EXPECT_FALSE(InputsEnabled(dialog));
    SaveScreenshot(dialog);
    ClickCancel(dialog);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_CANCELLED);
}

// The tries left that are read at open, the message expected then, and whether the inputs stay
// enabled.
struct TriesCase {
    std::uint32_t triesLeft;
    const char* message;
    bool inputs;
};

class VerifyPinTriesAtStart : public VerifyPinDialog,
                              public testing::WithParamInterface<TriesCase> {};

TEST_P(VerifyPinTriesAtStart, AreToldWhenFew) {
    // Overrides the counters from SetUp before the dialog reads them at open.
    m_device.HasTries(GetParam().triesLeft, 10);
    QDialog* dialog = Open(SAFEUI_VERIFY_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(MessageOf(dialog), GetParam().message);
    EXPECT_EQ(InputsEnabled(dialog), GetParam().inputs);
    SaveScreenshot(dialog);
}

INSTANTIATE_TEST_SUITE_P(
    Tries, VerifyPinTriesAtStart,
    testing::Values(TriesCase{0, kLockedText, false},
                    TriesCase{1, "Wrong password, the times you can re-try:1", true},
                    TriesCase{2, "Wrong password, the times you can re-try:2", true},
                    TriesCase{3, "", true}),
    [](const testing::TestParamInfo<TriesCase>& info) {
        return "Left" + std::to_string(info.param.triesLeft);
    });

// Fewer than six characters are refused in the dialog itself: the length message shows, the device
// gets no call and the result stays failed.
TEST_F(VerifyPinDialog, APinOfFiveCharactersNeverReachesTheKey) {
    EXPECT_CALL(m_device, VerifyPIN(_, _)).Times(0);
    QDialog* dialog = Open(SAFEUI_VERIFY_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    EnterPin(dialog, "12345");
    EXPECT_EQ(MessageOf(dialog), kLengthText);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_FAILED);
    SaveScreenshot(dialog);

    // Reaching six characters takes the message back.
    auto* edit = dialog->findChild<QLineEdit*>("pinEdit");
    QTest::keyClicks(edit, "6");
    EXPECT_EQ(MessageOf(dialog), "");
}

// The PIN is what was typed, not the edit's text: three typed characters under a six-character
// mask are still too short, and the refusal empties the edit.
TEST_F(VerifyPinDialog, MasksWithoutTypedCharactersAreNeverSentAsAPin) {
    EXPECT_CALL(m_device, VerifyPIN(_, _)).Times(0);
    QDialog* dialog = Open(SAFEUI_VERIFY_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>("pinEdit");
    QTest::keyClicks(edit, "123");
    edit->setText("******");
    QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);
    EXPECT_EQ(MessageOf(dialog), kLengthText);
    EXPECT_EQ(edit->text(), "");

    // The next verify must receive exactly the six new characters, with nothing left from the
    // three typed before.
    EXPECT_CALL(m_device, VerifyPIN(StrEq("654321"), PIN_TYPE_USER)).WillOnce(Return(0xC00063C4));
    EnterPin(dialog, "654321");
    EXPECT_EQ(m_pUI->GetResult(), 4) << "the slot was emptied with the edit";
}

// The edit holds at most 16 characters. Of the 18 typed, 'g' and 'h' are dropped and the
// maximum-length message shows; one backspace clears the message and leaves 15 characters for OK
// to send.
TEST_F(VerifyPinDialog, AFullEditSaysSoUntilItShrinks) {
    QDialog* dialog = Open(SAFEUI_VERIFY_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>("pinEdit");
    QTest::keyClicks(edit, "0123456789abcdefgh");
    EXPECT_EQ(edit->text().size(), 16);
    EXPECT_EQ(
        MessageOf(dialog),
        "Password length has reached to the maximum length, does not support to input again.");
    SaveScreenshot(dialog);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(MessageOf(dialog), "");

    // "0123456789abcdef" minus the character removed by the backspace.
    EXPECT_CALL(m_device, VerifyPIN(StrEq("0123456789abcde"), PIN_TYPE_USER))
        .WillOnce(Return(QXR_OK));
    QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);
}

}  // namespace
