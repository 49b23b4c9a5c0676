// The library's dialogs on a virtual key opened by the device layer in this process; the
// key's own counters and PINs tell what the dialogs did.
#pragma once

#include <gtest/gtest.h>

#include "SafeUIModule.h"
#include "device/FormattedKey.h"

class SafeUIOnVirtualKey : public FormattedKey {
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
