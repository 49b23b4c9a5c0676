/*
 * Tests the change-PIN, set-PIN and unlock dialogs, opened modeless over a mock device with five
 * of ten tries left. The parameterised input checks give bad PINs and expect a message, a failed
 * result, the dialog still open, focus on the offending edit and no call to the device. The answer
 * cases set the exact ChangePIN or UnblockPIN call each dialog must make and the status it
 * returns, then check the result, the message and that the PIN edits were emptied. Further tests
 * cover the texts, the keyboard toggle and the messages shown on opening when few tries are left
 * or the PIN is locked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLineEdit>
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

// The text shown when a PIN falls outside 6 to 16 characters.
constexpr const char* kLengthText = "The password must be 6-16 characters,Please try again.";

class PinChangeDialog : public testing::Test {
protected:
    void SetUp() override {
        m_createSafeUI = LoadCreateSafeUI();
        ASSERT_NE(m_createSafeUI, nullptr) << dlerror();
        // Five of ten tries opens the dialogs with no message, as
        // ShowsItsTextsWithTheKeyboardHiddenAndShown expects.
        m_device.HasTries(5, 10);
    }
    void TearDown() override {
        if (m_pUI) m_pUI->Release();
        // Once released, no SafeUI dialog may still be shown.
        EXPECT_EQ(ShownSafeUIDialog(), nullptr);
    }

    QDialog* Open(std::uint32_t type) {
        return OpenModeless(m_createSafeUI, type, &m_device, &m_pUI);
    }

    void NoDeviceCall() {
        // Times(0) makes any call to the device fail the test, because these checks must stop a
        // bad PIN before it reaches the key.
        EXPECT_CALL(m_device, ChangePIN(_, _, _)).Times(0);
        EXPECT_CALL(m_device, UnblockPIN(_, _)).Times(0);
    }

    CreateSafeUIFunction m_createSafeUI = nullptr;
    NiceMock<MockPinDevice> m_device;
    ISafeUI* m_pUI = nullptr;
};

// The three PINs of a case: the first is not typed into the set-PIN dialog, whose first edit
// is fixed; an empty PIN is not typed at all.
struct CheckCase {
    std::uint32_t type;
    const char* first;
    const char* second;
    const char* third;
    const char* message;
    const char* focused;  // the edit with the focus afterwards; null: not looked at
};

void PrintTo(const CheckCase& check, std::ostream* out) {
    *out << check.type << " '" << check.first << "' '" << check.second << "' '" << check.third
         << "'";
}

class PinChangeChecks : public PinChangeDialog, public testing::WithParamInterface<CheckCase> {};

TEST_P(PinChangeChecks, KeepTheKeyUntouched) {
    const CheckCase& check = GetParam();
    NoDeviceCall();
    QDialog* dialog = Open(check.type);
    ASSERT_NE(dialog, nullptr);
    // The set-PIN dialogs disable their first edit and fill it themselves, so the test skips
    // typing into it.
    const bool fixedFirst = check.type == SAFEUI_SET_USER_PIN || check.type == SAFEUI_SET_SO_PIN;
    if (!fixedFirst) TypeInto(dialog, "firstPinEdit", check.first);
    TypeInto(dialog, "secondPinEdit", check.second);
    TypeInto(dialog, "thirdPinEdit", check.third);
    QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);

    EXPECT_EQ(MessageOf(dialog), check.message);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_FAILED);
    EXPECT_TRUE(dialog->isVisible());
    if (check.focused) {
        ASSERT_NE(dialog->focusWidget(), nullptr);
        EXPECT_EQ(dialog->focusWidget()->objectName(), check.focused);
    }
}

// These strings must match the dialog's text character for character, exactly as it shows them.
constexpr const char* kFirstEmpty = "The original passwrod is empty,please input it.";
constexpr const char* kSecondEmpty = "The new password is empty,please input it.";
constexpr const char* kThirdEmpty = "The re-enter new password is empyt,please input it.";
constexpr const char* kIsDefault = "The new password same as default password,please modfiy.";
constexpr const char* kIsOld = "New password is the same as the old password, please reset.";
constexpr const char* kDiffers = "Please confirm the new password is entered identically.";

// Each case trips the first check that fails: "12345" is one character short and "new" is too
// short, while the two unreadable strings are the PINs the dialogs reject as default.
INSTANTIATE_TEST_SUITE_P(
    ChangeUser, PinChangeChecks,
    testing::Values(
        CheckCase{SAFEUI_CHANGE_USER_PIN, "", "", "", kFirstEmpty, "firstPinEdit"},
        CheckCase{SAFEUI_CHANGE_USER_PIN, "12345", "", "", kLengthText, "firstPinEdit"},
        CheckCase{SAFEUI_CHANGE_USER_PIN, "old-pin", "", "", kSecondEmpty, "secondPinEdit"},
        CheckCase{SAFEUI_CHANGE_USER_PIN, "old-pin", "new-pin", "", kThirdEmpty, "thirdPinEdit"},
        CheckCase{SAFEUI_CHANGE_USER_PIN, "old-pin", "new-pin", "new", kLengthText, "thirdPinEdit"},
        CheckCase{SAFEUI_CHANGE_USER_PIN, "old-pin", "TOLM_QIX_WRAVKOB", "TOLM_QIX_WRAVKOB",
                  kIsDefault, nullptr},
        CheckCase{SAFEUI_CHANGE_USER_PIN, "old-pin", "old-pin", "old-pin", kIsOld, "secondPinEdit"},
        CheckCase{SAFEUI_CHANGE_USER_PIN, "old-pin", "new-pin", "new-pim", kDiffers,
                  "thirdPinEdit"}));

// The SO dialogs are checked against their own rejected default string, not the user one.
INSTANTIATE_TEST_SUITE_P(ChangeSO, PinChangeChecks,
                         testing::Values(CheckCase{SAFEUI_CHANGE_SO_PIN, "old-pin",
                                                   "TOLM_QIX_BRUGA", "TOLM_QIX_BRUGA", kIsDefault,
                                                   nullptr},
                                         CheckCase{SAFEUI_CHANGE_SO_PIN, "old-pin", "old-pin",
                                                   "old-pin", kIsOld, "secondPinEdit"},
                                         CheckCase{SAFEUI_CHANGE_SO_PIN, "old-pin", "new-pin",
                                                   "new-pim", kDiffers, "thirdPinEdit"}));

INSTANTIATE_TEST_SUITE_P(
    Set, PinChangeChecks,
    testing::Values(
        CheckCase{SAFEUI_SET_USER_PIN, "", "", "", kSecondEmpty, "secondPinEdit"},
        CheckCase{SAFEUI_SET_USER_PIN, "", "new-pin", "", kThirdEmpty, "thirdPinEdit"},
        CheckCase{SAFEUI_SET_USER_PIN, "", "TOLM_QIX_WRAVKOB", "TOLM_QIX_WRAVKOB", kIsDefault,
                  nullptr},
        CheckCase{SAFEUI_SET_USER_PIN, "", "31507246", "31507246", kIsOld, "secondPinEdit"},
        CheckCase{SAFEUI_SET_SO_PIN, "", "TOLM_QIX_BRUGA", "TOLM_QIX_BRUGA", kIsDefault, nullptr},
        CheckCase{SAFEUI_SET_SO_PIN, "", "new-pin", "new-pim", kDiffers, "thirdPinEdit"}));

INSTANTIATE_TEST_SUITE_P(
    Unlock, PinChangeChecks,
    testing::Values(
        CheckCase{SAFEUI_UNLOCK_PIN, "", "", "", kFirstEmpty, "firstPinEdit"},
        CheckCase{SAFEUI_UNLOCK_PIN, "so-pin-1", "12345", "", kLengthText, "secondPinEdit"},
        CheckCase{SAFEUI_UNLOCK_PIN, "so-pin-1", "TOLM_QIX_WRAVKOB", "TOLM_QIX_WRAVKOB", kIsDefault,
                  nullptr},
        CheckCase{SAFEUI_UNLOCK_PIN, "so-pin-1", "so-pin-1", "so-pin-1", kIsOld, "secondPinEdit"},
        CheckCase{SAFEUI_UNLOCK_PIN, "so-pin-1", "new-pin", "new-pim", kDiffers, "thirdPinEdit"}));

// Four characters in the new PIN are too few, so moving to the confirmation shows the length
// message and sends focus back to the new PIN.
TEST_F(PinChangeDialog, TheConfirmationWaitsForANewPinOfAPossibleLength) {
    NoDeviceCall();
    QDialog* dialog = Open(SAFEUI_CHANGE_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    TypeInto(dialog, "firstPinEdit", "old-pin");
    TypeInto(dialog, "secondPinEdit", "1234");
    dialog->findChild<QWidget*>("thirdPinEdit")->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(MessageOf(dialog), kLengthText);
    EXPECT_EQ(dialog->focusWidget()->objectName(), "secondPinEdit");
    SaveScreenshot(dialog);

    // The new PIN reaching six characters takes the message back.
    QTest::keyClicks(dialog->findChild<QWidget*>("secondPinEdit"), "56");
    EXPECT_EQ(MessageOf(dialog), "");
}

TEST_F(PinChangeDialog, EnteringTheNewPinBeforeTheOldOneSaysWhichIsEmpty) {
    QDialog* dialog = Open(SAFEUI_CHANGE_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    // Focusing the new PIN first reports the empty original PIN and sends focus back to it; the
    // unlock dialog reports this with a different message.
    dialog->findChild<QWidget*>("secondPinEdit")->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(MessageOf(dialog), kFirstEmpty);
    EXPECT_EQ(dialog->focusWidget()->objectName(), "firstPinEdit");
    m_pUI->Release();

    dialog = Open(SAFEUI_UNLOCK_PIN);
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QWidget*>("secondPinEdit")->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(MessageOf(dialog), "Password can not be empty");
}

struct AnswerCase {
    std::uint32_t type;
    QXR status;
    std::int32_t result;
    const char* message;
};

void PrintTo(const AnswerCase& answer, std::ostream* out) {
    *out << answer.type << std::hex << " 0x" << answer.status;
}

class PinChangeAnswer : public PinChangeDialog, public testing::WithParamInterface<AnswerCase> {};

// Every PIN is gone from the edits and the slots after the key's answer.
TEST_P(PinChangeAnswer, GivesTheResultAndTheMessage) {
    const AnswerCase& answer = GetParam();
    // Sets the single device call each dialog must make. Change dialogs pass the typed PINs, set
    // dialogs pass their fixed first value as the old PIN, and unlock passes the first edit as the
    // SO PIN and the new user PIN to UnblockPIN.
    switch (answer.type) {
        case SAFEUI_CHANGE_USER_PIN:
            EXPECT_CALL(m_device, ChangePIN(StrEq("old-pin"), StrEq("new-pin"), PIN_TYPE_USER))
                .WillOnce(Return(answer.status));
            break;
        case SAFEUI_CHANGE_SO_PIN:
            EXPECT_CALL(m_device, ChangePIN(StrEq("old-pin"), StrEq("new-pin"), PIN_TYPE_SO))
                .WillOnce(Return(answer.status));
            break;
        case SAFEUI_SET_USER_PIN:
            EXPECT_CALL(m_device, ChangePIN(StrEq("31507246"), StrEq("new-pin"), PIN_TYPE_USER))
                .WillOnce(Return(answer.status));
            break;
        case SAFEUI_SET_SO_PIN:
            EXPECT_CALL(m_device, ChangePIN(StrEq("31507246"), StrEq("new-pin"), PIN_TYPE_SO))
                .WillOnce(Return(answer.status));
            break;
        case SAFEUI_UNLOCK_PIN:
            EXPECT_CALL(m_device, UnblockPIN(StrEq("old-pin"), StrEq("new-pin")))
                .WillOnce(Return(answer.status));
            break;
    }
    QDialog* dialog = Open(answer.type);
    ASSERT_NE(dialog, nullptr);
    const bool fixedFirst = answer.type == SAFEUI_SET_USER_PIN || answer.type == SAFEUI_SET_SO_PIN;
    // A null first PIN leaves the fixed first edit of the set-PIN dialogs untouched.
    EnterPins(dialog, fixedFirst ? nullptr : "old-pin", "new-pin", "new-pin");

    EXPECT_EQ(m_pUI->GetResult(), answer.result);
    EXPECT_EQ(MessageOf(dialog), answer.message);
    EXPECT_EQ(dialog->findChild<QLineEdit*>("secondPinEdit")->text(), "");
    EXPECT_EQ(dialog->findChild<QLineEdit*>("thirdPinEdit")->text(), "");
    // Set dialogs keep their 8-character fixed value, while every other dialog empties the first
    // edit.
    EXPECT_EQ(dialog->findChild<QLineEdit*>("firstPinEdit")->text().size(), fixedFirst ? 8 : 0);
    // The dialog closes only on success and stays open after every failure.
    EXPECT_EQ(dialog->isVisible(), answer.result != SAFEUI_RESULT_OK);
    if (answer.result != SAFEUI_RESULT_OK) SaveScreenshot(dialog);
}

constexpr const char* kUserLocked =
    "You have entered wrong device password 10 times, the device is locked, you need to unlock "
    "it.";

// The same locked message comes with a different result depending on the type: -1 for a user
// change, -2 for an SO change and -4 for setting the SO PIN.
INSTANTIATE_TEST_SUITE_P(
    Answers, PinChangeAnswer,
    testing::Values(
        AnswerCase{SAFEUI_CHANGE_USER_PIN, QXR_OK, 0, ""},
        AnswerCase{SAFEUI_CHANGE_USER_PIN, 0xC00063C3, 3,
                   "Wrong password, the times you can re-try:3"},
        AnswerCase{SAFEUI_CHANGE_USER_PIN, QXR_PIN_LOCKED, -1, kUserLocked},
        AnswerCase{SAFEUI_CHANGE_USER_PIN, QXR_DEVICE_ERROR, -1, "Failed in verify the PIN "},
        AnswerCase{SAFEUI_CHANGE_SO_PIN, QXR_OK, 0, ""},
        AnswerCase{SAFEUI_CHANGE_SO_PIN, 0xC00063C0, -2, kUserLocked},
        AnswerCase{SAFEUI_SET_USER_PIN, QXR_OK, 0, ""},
        AnswerCase{SAFEUI_SET_USER_PIN, 0xC0006983, -1, kUserLocked},
        AnswerCase{SAFEUI_SET_SO_PIN, 0xC00063C0, -4, kUserLocked},
        AnswerCase{SAFEUI_UNLOCK_PIN, QXR_OK, 0, ""},
        AnswerCase{SAFEUI_UNLOCK_PIN, 0xC00063C3, 3, "Wrong password, the times you can re-try:3"},
        AnswerCase{SAFEUI_UNLOCK_PIN, QXR_PIN_LOCKED, -1, kUserLocked}),
    [](const testing::TestParamInfo<AnswerCase>& info) {
        // Parameter names may hold only letters, digits and underscores, so each case is named by
        // its type number and its index.
        return "Type" + std::to_string(info.param.type) + "_" + std::to_string(info.index);
    });

TEST_F(PinChangeDialog, ShowsItsTextsWithTheKeyboardHiddenAndShown) {
    struct Shown {
        std::uint32_t type;
        const char* title;
        const char* firstLabel;
        const char* name;
    };
    for (const Shown& shown :
         {Shown{SAFEUI_CHANGE_USER_PIN, "Change user password", "Enter original password",
                "ChangeUser"},
          Shown{SAFEUI_CHANGE_SO_PIN, "Change SO PIN", "Enter original password", "ChangeSO"},
          Shown{SAFEUI_SET_USER_PIN, "Set user password", "Enter original password", "SetUser"},
          Shown{SAFEUI_SET_SO_PIN, "Set SO PIN", "Enter original password", "SetSO"},
          Shown{SAFEUI_UNLOCK_PIN, "Unlock Password", "Enter administrator passwrod", "Unlock"}}) {
        SCOPED_TRACE(shown.name);
        QDialog* dialog = Open(shown.type);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), shown.title);
        EXPECT_EQ(dialog->findChild<QLabel*>("firstPinLabel")->text(), shown.firstLabel);
        EXPECT_EQ(dialog->findChild<QLabel*>("secondPinLabel")->text(), "Enter a new password");
        EXPECT_EQ(dialog->findChild<QLabel*>("thirdPinLabel")->text(), "Re-Enter the new password");
        EXPECT_EQ(dialog->findChild<QLabel*>("lengthHint")->text(), "The password 6~16 characters");
        EXPECT_EQ(MessageOf(dialog), "");
        auto* toggle = dialog->findChild<QPushButton*>("keyboardToggle");
        const bool setPin = shown.type == SAFEUI_SET_USER_PIN || shown.type == SAFEUI_SET_SO_PIN;
        // The set-PIN dialogs hide the keyboard toggle and disable the first edit, so their typing
        // goes into the second edit.
        EXPECT_EQ(toggle->isVisible(), !setPin);
        EXPECT_EQ(dialog->findChild<QLineEdit*>("firstPinEdit")->isEnabled(), !setPin);
        TypeInto(dialog, setPin ? "secondPinEdit" : "firstPinEdit", "abc");
        SaveScreenshot(dialog, shown.name);
        if (!setPin) {
            QTest::mouseClick(toggle, Qt::LeftButton);
            EXPECT_TRUE(dialog->findChild<QWidget*>("keyboard")->isVisible());
            SaveScreenshot(dialog, (std::string(shown.name) + "-Keyboard").c_str());
        }
        // Released and nulled inside the loop so the next dialog can open and TearDown does not
        // release this one again.
        m_pUI->Release();
        m_pUI = nullptr;
    }
}

TEST_F(PinChangeDialog, FewTriesAndALockedPinAreToldAtStart) {
    // Zero of ten tries opens the unlock dialog locked, and the expectation requires exactly one
    // query of the SO PIN's try counter.
    m_device.HasTries(0, 10);
    EXPECT_CALL(m_device, GetPinTryCounter(_, PIN_TYPE_SO));
    QDialog* dialog = Open(SAFEUI_UNLOCK_PIN);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(MessageOf(dialog), kUserLocked);
    for (const char* name : {"firstPinEdit", "secondPinEdit", "thirdPinEdit", "okButton"})
        EXPECT_FALSE(dialog->findChild<QWidget*>(name)->isEnabled()) << name;
    EXPECT_TRUE(dialog->findChild<QWidget*>("cancelButton")->isEnabled());
    SaveScreenshot(dialog, "Locked");
    m_pUI->Release();

    // Clears that expectation so the next dialog's try-counter queries are not counted against it;
    // HasTries then resets the defaults.
    testing::Mock::VerifyAndClearExpectations(&m_device);
    m_device.HasTries(2, 10);
    dialog = Open(SAFEUI_CHANGE_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    // Two remaining tries are reported as soon as the dialog opens.
    EXPECT_EQ(MessageOf(dialog), "Wrong password, the times you can re-try:2");
    ClickCancel(dialog);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_CANCELLED);
}

}  // namespace
