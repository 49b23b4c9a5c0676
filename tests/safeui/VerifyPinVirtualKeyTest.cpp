#include <gtest/gtest.h>

#include "SafeUIModule.h"
#include "device/FormattedKey.h"
#include "support/Screenshot.h"

namespace {

// The verify dialog on a virtual key opened by the device layer in this process.
class VerifyPinOnVirtualKey : public FormattedKey {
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

INSTANTIATE_TEST_SUITE_P(Profiles, VerifyPinOnVirtualKey, AllProfiles(), KeySetupName);

}  // namespace
