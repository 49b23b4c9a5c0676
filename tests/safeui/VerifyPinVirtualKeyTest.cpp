#include <gtest/gtest.h>

#include "SafeUIOnVirtualKey.h"
#include "support/Screenshot.h"

namespace {

// The verify dialog on the virtual key.
class VerifyPinOnVirtualKey : public SafeUIOnVirtualKey {};

// A wrong user PIN lowers the counter by one, and the result is the number of tries left. The
// right PIN then restores the counter to kUserTries and leaves the PIN cached.
TEST_P(VerifyPinOnVirtualKey, AWrongUserPinCostsOneTryAndTheRightOneVerifies) {
    QDialog* dialog = Open(SAFEUI_VERIFY_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    EnterPin(dialog, "USER-0000");
    EXPECT_EQ(m_pUI->GetResult(), static_cast<std::int32_t>(kUserTries - 1));
    EXPECT_EQ(TriesLeft(PIN_TYPE_USER), kUserTries - 1);
    EXPECT_EQ(MessageOf(dialog),
              QString("Wrong password, the times you can re-try:%1").arg(kUserTries - 1));
    SaveScreenshot(dialog);

    EnterPin(dialog, kUserPin);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_OK);
    EXPECT_EQ(TriesLeft(PIN_TYPE_USER), kUserTries);
    EXPECT_EQ(m_pDevice->IsPINCached(), 1);
    EXPECT_TRUE(QTest::qWaitFor([dialog] { return !dialog->isVisible(); }));
}

// Entering the user PIN into the SO dialog costs an SO try and leaves the user counter untouched,
// which shows the dialog verifies against the SO slot.
TEST_P(VerifyPinOnVirtualKey, TheSOPinIsVerifiedAsTheSOPin) {
    QDialog* dialog = Open(SAFEUI_VERIFY_SO_PIN);
    ASSERT_NE(dialog, nullptr);
    EnterPin(dialog, kUserPin);
    EXPECT_EQ(m_pUI->GetResult(), static_cast<std::int32_t>(kSoTries - 1));
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), kSoTries - 1);
    EXPECT_EQ(TriesLeft(PIN_TYPE_USER), kUserTries);

    EnterPin(dialog, kSoPin);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_OK);
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), kSoTries);
}

// Runs both tests once for each key profile, each named by KeySetupName.
INSTANTIATE_TEST_SUITE_P(Profiles, VerifyPinOnVirtualKey, AllProfiles(), KeySetupName);

}  // namespace
