#include <gtest/gtest.h>

#include "SafeUIModule.h"
#include "device/FormattedKey.h"
#include "support/Screenshot.h"

namespace {

constexpr const char* kNewPin = "NEW-PIN-42";

// The change, set and unlock dialogs on a virtual key opened by the device layer in this
// process; the key's own counters and PINs tell what the dialogs did.
class PinChangeOnVirtualKey : public FormattedKey {
protected:
    void SetUp() override {
        FormattedKey::SetUp();
        m_createSafeUI = LoadCreateSafeUI();
        ASSERT_NE(m_createSafeUI, nullptr) << dlerror();
    }
    void TearDown() override {
        if (m_pUI) m_pUI->Release();
        FormattedKey::TearDown();
    }

    QDialog* Open(std::uint32_t type) {
        return OpenModeless(m_createSafeUI, type, m_pDevice, &m_pUI);
    }

    std::uint32_t TriesLeft(std::uint32_t pinType) {
        std::uint32_t left = 99;
        EXPECT_EQ(m_pDevice->GetPinTryCounter(&left, pinType), QXR_OK);
        return left;
    }

    CreateSafeUIFunction m_createSafeUI = nullptr;
    ISafeUI* m_pUI = nullptr;
};

TEST_P(PinChangeOnVirtualKey, ChangesTheUserPinAfterAWrongOldOne) {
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
    ASSERT_EQ(m_pDevice->ChangePIN(kUserPin, "31507246", PIN_TYPE_USER), QXR_OK);
    QDialog* dialog = Open(SAFEUI_SET_USER_PIN);
    ASSERT_NE(dialog, nullptr);
    EnterPins(dialog, nullptr, kNewPin, kNewPin);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_OK);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(m_pDevice->VerifyPIN(kNewPin, PIN_TYPE_USER), QXR_OK);
}

TEST_P(PinChangeOnVirtualKey, SettingTheSOPinOnItsLastTryLocksItWithMinusFour) {
    for (std::uint32_t wrong = 1; wrong < kSoTries; ++wrong)
        ASSERT_NE(m_pDevice->VerifyPIN("WRONG-000", PIN_TYPE_SO), QXR_OK);
    QDialog* dialog = Open(SAFEUI_SET_SO_PIN);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(MessageOf(dialog), "Wrong password, the times you can re-try:1");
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

    EnterPins(dialog, kSoPin, kNewPin, kNewPin);
    EXPECT_EQ(m_pUI->GetResult(), SAFEUI_RESULT_OK);
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), kSoTries);
    EXPECT_EQ(m_pDevice->VerifyPIN(kNewPin, PIN_TYPE_USER), QXR_OK);
}

INSTANTIATE_TEST_SUITE_P(Profiles, PinChangeOnVirtualKey, AllProfiles(), KeySetupName);

}  // namespace
