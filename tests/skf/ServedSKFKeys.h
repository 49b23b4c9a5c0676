// Virtual keys made by the virtual key program, formatted or blank, served as /dev/hidrawN,
// each tracing its commands. Needs a private namespace; the test is skipped without one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>

#include "pkcs11/ModuleEnvironment.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "support/ShellCommand.h"

class ServedSKFKeys : public testing::Test {
protected:
    static constexpr const char* kLabel = "Served";

    void SetUp() override {
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
    }
    void TearDown() override {
        for (ServedHidKey& key : m_keys) key.Stop();
    }

    std::string StateFile(std::size_t n) const {
        return m_environment.Folder().string() + "/key" + std::to_string(n) + ".state";
    }
    std::string TraceFile(std::size_t n) const {
        return m_environment.Folder().string() + "/key" + std::to_string(n) + ".trace";
    }

    // Key n, formatted (or blank), served as /dev/hidraw<n>; extra: more options of
    // "virtualkey create".
    void ServeKey(std::size_t n, bool bFormatted, const std::string& extra = "") {
        const std::string options = (bFormatted ? std::string(" --pkcs11 --label ") + kLabel +
                                                      " --so-pin SO-12345 --user-pin USER-6789"
                                                : std::string()) +
                                    " " + extra;
        const CommandOutput made = RunCommand(std::string(QXK_VIRTUALKEY_PROGRAM) + " create '" +
                                              StateFile(n) + "'" + options);
        ASSERT_EQ(made.status, 0) << made.text;
        ASSERT_NO_FATAL_FAILURE(ServeAgain(n));
    }

    // Key n served again as it was left, as a key plugged in again after it was pulled.
    void ServeAgain(std::size_t n) {
        std::string fault;
        ASSERT_TRUE(m_keys[n].Start(QXK_VIRTUALKEY_PROGRAM, StateFile(n),
                                    "/dev/hidraw" + std::to_string(n), {"--trace", TraceFile(n)},
                                    &fault))
            << fault;
    }

    std::size_t CommandCount(std::size_t n) const {
        std::ifstream trace(TraceFile(n));
        std::size_t count = 0;
        for (std::string line; std::getline(trace, line);) ++count;
        return count;
    }

    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::InDev};
    ServedHidKey m_keys[2];
};
