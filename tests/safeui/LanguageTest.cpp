#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
        m_device.HasTries(2);
    }
    void TearDown() override {
        if (m_pUI) m_pUI->Release();
    }

    QDialog* OpenIn(const char* locale) {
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

TEST_F(DialogLanguage, AnOpenDialogKeepsTheLanguageItWasMadeIn) {
    QDialog* dialog = OpenIn("zh_TW.UTF-8");
    ASSERT_NE(dialog, nullptr);
    ScopedVariable changed("LC_ALL", "en_US.UTF-8");
    EXPECT_CALL(m_device, VerifyPIN).WillOnce(Return(0xC00063C1));
    EnterPin(dialog, "123456");
    EXPECT_EQ(MessageOf(dialog), "密碼錯誤，剩餘重試次數：1");
}

}  // namespace
