// The built library loaded by path and connected to a formatted virtual key served as
// /dev/hidraw0, which traces its commands. SKF_EXPORT(name) is the library's export.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "pkcs11/LoadedModule.h"
#include "skf/SKF.h"
#include "skf/ServedSKFKeys.h"

#define SKF_EXPORT(name) reinterpret_cast<decltype(&::name)>(m_pLibrary->Symbol(#name))

class ConnectedSKFKey : public ServedSKFKeys {
protected:
    void SetUp() override {
        ServedSKFKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
        m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
        ASSERT_TRUE(m_pLibrary->Loaded());
        ASSERT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev), SAR_OK);
    }

    void TearDown() override {
        if (m_hDev) {
            EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(m_hDev), SAR_OK);
        }
        m_pLibrary.reset();
        ServedSKFKeys::TearDown();
    }

    // The commands key 0 took so far.
    std::size_t Commands() const { return CommandCount(0); }

    std::unique_ptr<LoadedModule> m_pLibrary;
    DEVHANDLE m_hDev = nullptr;
};
