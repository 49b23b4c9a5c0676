// The PKCS#11 library attached in-process on a mock token manager, its log configured into
// a temporary folder through the registry stand-in.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "pkcs11/Library.h"
#include "pkcs11/MockTokenMgr.h"
#include "pkcs11/PKCSImpl.h"
#include "pkcs11/Pkcs11.h"
#include "platform/Registry.h"
#include "support/TempFolder.h"

class AttachedLibrary : public testing::Test {
protected:
    static constexpr std::uint32_t kLockTimeoutMs = 60000;

    // maxLogLevel 0 leaves the level at the module's default.
    void Attach(std::uint32_t maxLogLevel = 0, bool bLogFileInfo = false) {
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine,
                                  "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\PKCS11", &key),
                  ERROR_SUCCESS);
        key.SetValue("LogFolder", RegValue::String(LogFolder().string()));
        if (maxLogLevel != 0) key.SetValue("MaxLogLevel", RegValue::Dword(maxLogLevel));
        key.SetValue("IsLogFileInfo", RegValue::Dword(bLogFileInfo ? 1 : 0));
        m_pPreviousTokenMgr = SetITokenMgrOverride(&m_tokenMgr);
        PKCSLibraryAttach();
        m_bAttached = true;
        ASSERT_EQ(C_GetFunctionList(&m_pFunctions), CKR_OK);
    }

    void SetUp() override { Attach(); }

    void TearDown() override {
        if (!m_bAttached) return;
        // The unload finalises the token manager once more; the test's own actions may
        // refer to what is gone by now.
        testing::Mock::VerifyAndClear(&m_tokenMgr);
        EXPECT_CALL(m_tokenMgr, Finalize()).Times(1);
        PKCSLibraryDetach();
        SetITokenMgrOverride(m_pPreviousTokenMgr);
    }

    // The first C_Initialize, which finds no token manager mutex yet.
    void Initialize() {
        EXPECT_CALL(m_tokenMgr, Lock(kLockTimeoutMs)).WillOnce(testing::Return(QXR_INVALID_HANDLE));
        EXPECT_CALL(m_tokenMgr, Initialize(1)).WillOnce(testing::Return(QXR_OK));
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);
    }

    std::filesystem::path LogFolder() const { return m_registry.Path() / "log"; }

    ScopedRegistryRoot m_registry;
    testing::NiceMock<MockTokenMgr> m_tokenMgr;
    CK_FUNCTION_LIST* m_pFunctions = nullptr;

private:
    ITokenMgr* m_pPreviousTokenMgr = nullptr;
    bool m_bAttached = false;
};
