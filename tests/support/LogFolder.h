// A fresh logger writing into a temporary folder, destroyed again when the fixture ends,
// and readers of the log files it wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "support/TempFolder.h"

class LogFolderTest : public testing::Test {
protected:
    static constexpr const char* kModule = "QXK_T";

    // Destroying the logger both before and after each test makes GetInstance in Configure build a
    // fresh one, so no configuration or open file carries over from another test.
    void SetUp() override { CLogger::DestroyInstance(); }
    void TearDown() override { CLogger::DestroyInstance(); }

    // Writes into this test's temporary folder under the module name kModule, which LogFile relies
    // on to find the files.
    void Configure(std::int32_t maxFileSize, std::int32_t maxFileNumber, std::int32_t maxLogLevel,
                   bool isLogFileInfo) {
        CLogger::GetInstance()->Configure(m_folder.Path().c_str(), kModule, maxFileSize,
                                          maxFileNumber, maxLogLevel, isLogFileInfo);
    }

    static CLogChannel* Channel() { return CLogger::GetInstance()->GetChannel(""); }

    // A missing file yields no lines rather than an error, since the stream simply fails to open
    // and getline reads nothing.
    static std::vector<std::string> ReadLines(const std::filesystem::path& file) {
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Index 2, for example, gives the folder's QXK_T_2.log.
    std::filesystem::path LogFile(int index) const {
        return m_folder.Path() / (std::string(kModule) + "_" + std::to_string(index) + ".log");
    }

    std::vector<std::string> ReadLog(int index) const { return ReadLines(LogFile(index)); }

    // The names of the files in the folder.
    std::vector<std::string> FileNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path()))
            names.push_back(entry.path().filename().string());
        // Sorted because directory iteration gives no set order, so tests can compare against a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder m_folder;
};
