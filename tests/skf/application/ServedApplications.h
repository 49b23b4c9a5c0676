// The built library loaded by path against virtual keys served as /dev/hidrawN, with the
// application of the PKCS#11 formatting ("APP", SO PIN "SO-12345", user PIN "USER-6789").
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "pkcs11/LoadedModule.h"
#include "skf/SKF.h"
#include "skf/ServedSKFKeys.h"

#define SKF_EXPORT(name) reinterpret_cast<decltype(&::name)>(m_pLibrary->Symbol(#name))

class ServedApplications : public ServedSKFKeys {
protected:
    static constexpr const char* kAppName = "APP";
    static constexpr const char* kSoPin = "SO-12345";
    static constexpr const char* kUserPin = "USER-6789";

    void TearDown() override {
        m_pLibrary.reset();
        ServedSKFKeys::TearDown();
    }

    // Key 0 served (formatted, with the extra options of "virtualkey create"), the library
    // loaded and the key connected.
    void ServeAndConnect(const std::string& extra = "") {
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, true, extra));
        m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
        ASSERT_TRUE(m_pLibrary->Loaded());
        ASSERT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev), SAR_OK);
    }

    HAPPLICATION Open(const char* name = kAppName) {
        HAPPLICATION hApp = nullptr;
        EXPECT_EQ(SKF_EXPORT(SKF_OpenApplication)(m_hDev, const_cast<LPSTR>(name), &hApp), SAR_OK)
            << name;
        return hApp;
    }

    ULONG Verify(HAPPLICATION hApp, ULONG type, const char* pin, ULONG* tries) {
        return SKF_EXPORT(SKF_VerifyPIN)(hApp, type, const_cast<LPSTR>(pin), tries);
    }

    ULONG Create(const char* name, HAPPLICATION* hApp, DWORD tries = 10) {
        return SKF_EXPORT(SKF_CreateApplication)(
            m_hDev, const_cast<LPSTR>(name), const_cast<LPSTR>(kSoPin), tries,
            const_cast<LPSTR>(kUserPin), tries, SECURE_ANYONE_ACCOUNT, hApp);
    }

    // What "virtualkey show" tells of key 0.
    std::string Shown() const {
        return RunCommand(std::string(QXK_VIRTUALKEY_PROGRAM) + " show '" + StateFile(0) + "'")
            .text;
    }

    // The application directory (MF file 000A) as key 0's state file holds it.
    std::array<std::uint8_t, 352> DirectoryOnKey() const {
        static const std::string kLine = "file 3F00/000A ";
        std::array<std::uint8_t, 352> directory{};
        std::ifstream state(StateFile(0));
        for (std::string line; std::getline(state, line);) {
            if (line.rfind(kLine, 0) != 0) continue;
            const std::string hex = line.substr(line.rfind(' ') + 1);
            for (std::size_t i = 0; i + 1 < hex.size() && i / 2 < directory.size(); i += 2)
                directory[i / 2] =
                    static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
        }
        return directory;
    }

    std::unique_ptr<LoadedModule> m_pLibrary;
    DEVHANDLE m_hDev = nullptr;
};
