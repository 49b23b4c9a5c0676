// The SKF library attached in-process on a mock token manager, with shared object names,
// a registry and a log folder of the test's own; the log written at level 5.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pkcs11/MockTokenMgr.h"
#include "pkcs11/ModuleEnvironment.h"
#include "platform/Registry.h"
#include "skf/frame/SKFLibrary.h"

class AttachedSKFLibrary : public testing::Test {
protected:
    void SetUp() override {
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine,
                                  "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\GM", &key),
                  ERROR_SUCCESS);
        key.SetValue("LogFolder", RegValue::String(LogFolder().string()));
        key.SetValue("MaxLogLevel", RegValue::Dword(5));
        key.SetValue("IsLogFileInfo", RegValue::Dword(1));
        EXPECT_CALL(m_tokenMgr, Initialize(0)).WillOnce(testing::Return(QXR_OK));
        m_pPreviousTokenMgr = SetITokenMgrOverride(&m_tokenMgr);
        SKFLibraryAttach(SKFDeviceEvents::Off);
        testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);
    }

    void TearDown() override {
        testing::Mock::VerifyAndClear(&m_tokenMgr);
        EXPECT_CALL(m_tokenMgr, Finalize()).Times(1);
        SKFLibraryDetach();
        SetITokenMgrOverride(m_pPreviousTokenMgr);
    }

    std::filesystem::path LogFolder() const { return m_environment.Folder() / "log"; }

    // The texts of the library's log lines, after their prefix.
    std::vector<std::string> LogTexts() const {
        static const std::regex kPrefix(R"(^.*? - [A-Z]{3} -(?:'[^']*'\[\d+\] - | ))");
        std::vector<std::string> texts;
        std::ifstream in(LogFolder() / "QXK40652_GM_0.log");
        for (std::string line; std::getline(in, line);)
            texts.push_back(std::regex_replace(line, kPrefix, ""));
        return texts;
    }

    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::None};
    testing::NiceMock<MockTokenMgr> m_tokenMgr;

private:
    ITokenMgr* m_pPreviousTokenMgr = nullptr;
};
