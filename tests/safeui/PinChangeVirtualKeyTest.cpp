/*
 * Drives the change, set and unlock PIN dialogs on a virtual key, left open so they can be worked,
 * typing into their three edits as a user would. Each outcome is checked against the key itself:
 * its try counters and whether a PIN now verifies. A failed attempt leaves the dialog open, with
 * the tries left as its result and a message to match, so one dialog takes a wrong entry and then
 * a right one.
 */
#include <gtest/gtest.h>

#include "SafeUIOnVirtualKey.h"
#include "support/Screenshot.h"

namespace {

constexpr const char* kNewPin = "NEW-PIN-42";

// The change, set and unlock dialogs on the virtual key.
class PinChangeOnVirtualKey : public SafeUIOnVirtualKey {};

TEST_P(PinChangeOnVirtualKey, ChangesTheUserPinAfterAWrongOldOne) {
    // A failed verify spends a try before the dialog opens, so the wrong old PIN typed in the
    // dialog brings the count to kUserTries - 2, e.g. 3 of 5.
    ASSERT_NE(m_pDevice->VerifyPIN("WRONG-000", PIN_TYPE_USER), QXR_OK);
    QDialog* dialog = Open(SAFEUI_CHANGE_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    EnterPins(dialog, "WRONG-111", kNewPin, kNewPin);
    EXPECT_EQ(m_pUI->GetResult(), static_cast<std::int32_t>(kUserTries - 2));
    EXPECT_EQ(MessageOf(dialog),
              QString("Wrong password, the times you can re-try:%1").arg(kUserTries - 2));
    EXPECT_EQ(TriesLeft(PIN_TYPE_USER), kUserTries - 2);
    SaveScreenshot(dialog);

    EnterPins(dialog, kUserPin, kNewPin, kNewPin);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_OK);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(m_pDevice->VerifyPIN(kNewPin, PIN_TYPE_USER), QXR_OK);
}

TEST_P(PinChangeOnVirtualKey, SetsTheUserPinOfAKeyWithTheFactoryPin) {
    // Puts a fixed PIN in place first, so the set dialog finds the key in that state; it takes no
    // old PIN, hence the null first entry below.
    ASSERT_EQ(m_pDevice->ChangePIN(kUserPin, "31507246", PIN_TYPE_USER), QXR_OK);
    QDialog* dialog = Open(SAFEUI_SET_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    EnterPins(dialog, nullptr, kNewPin, kNewPin);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_OK);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(m_pDevice->VerifyPIN(kNewPin, PIN_TYPE_USER), QXR_OK);
}

TEST_P(PinChangeOnVirtualKey, SettingTheSOPinOnItsLastTryLocksItWithMinusFour) {
    // Spends kSoTries - 1 tries and leaves one, so the dialog opens already warning of a single
    // retry.
    for (std::uint32_t wrong = 1; wrong < kSoTries; ++wrong)
        ASSERT_NE(m_pDevice->VerifyPIN("WRONG-000", PIN_TYPE_SO), QXR_OK);
    QDialog* dialog = Open(SAFEUI_SET_SO_PIN);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(MessageOf(dialog), "Wrong password, the times you can re-try:1");
    // Leaving the first edit empty fails the last try and locks the SO PIN: the counter drops to
    // zero and OK is disabled.
    EnterPins(dialog, nullptr, kNewPin, kNewPin);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_SET_SO_LOCKED);
    EXPECT_EQ(MessageOf(dialog), QString("You have entered wrong device password %1 times, the "
                                         "device is locked, you need to unlock it.")
                                     .arg(kSoTries));
    EXPECT_FALSE(dialog->findChild<QWidget*>("okButton")->isEnabled());
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), 0u);
    SaveScreenshot(dialog);
}

TEST_P(PinChangeOnVirtualKey, UnlocksWithTheSOPinAfterAWrongOne) {
    QDialog* dialog = Open(SAFEUI_UNLOCK_PIN);
    ASSERT_NE(dialog, nullptr);
    EnterPins(dialog, "WRONG-SO-1", kNewPin, kNewPin);
    EXPECT_EQ(m_pUI->GetResult(), static_cast<std::int32_t>(kSoTries - 1));
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), kSoTries - 1);

    // The right SO PIN restores its full counter and also sets the user PIN to the new one.
    EnterPins(dialog, kSoPin, kNewPin, kNewPin);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_OK);
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), kSoTries);
    EXPECT_EQ(m_pDevice->VerifyPIN(kNewPin, PIN_TYPE_USER), QXR_OK);
}

// Every test runs once for each key setup from AllProfiles, named by KeySetupName.
INSTANTIATE_TEST_SUITE_P(Profiles, PinChangeOnVirtualKey, AllProfiles(), KeySetupName);

}  // namespace
