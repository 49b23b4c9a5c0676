// Keys for the token layer's tests: an opener that serves mock devices with a label and
// a serial number by device path, and shared object names of the test's own.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestNameTag.h"
#include "token/MockDevice.h"
#include "token/token/TokenDevice.h"

struct TestKey {
    std::string label;
    std::string serial;
};

// Test cases of one binary may run at once in several processes: each case gives its
// shared objects a name prefix of its own, kept by forked children.
class ScopedNamePrefix {
public:
    ScopedNamePrefix() {
        const char* inherited = std::getenv("QXK_NAME_PREFIX");
        m_previous = inherited ? inherited : "";
        m_hadPrefix = inherited != nullptr;
        const std::string own = m_previous + TestNameTag() + "-" + std::to_string(::getpid()) + "_";
        ::setenv("QXK_NAME_PREFIX", own.c_str(), 1);
    }
    ~ScopedNamePrefix() {
        if (m_hadPrefix)
            ::setenv("QXK_NAME_PREFIX", m_previous.c_str(), 1);
        else
            ::unsetenv("QXK_NAME_PREFIX");
    }
    ScopedNamePrefix(const ScopedNamePrefix&) = delete;
    ScopedNamePrefix& operator=(const ScopedNamePrefix&) = delete;

private:
    std::string m_previous;
    bool m_hadPrefix = false;
};

// Serves the keys it knows; another path is a key that is gone.
class ScopedTestKeys {
public:
    ScopedTestKeys() {
        SetTokenDeviceOpener([this](const char* path, std::uint32_t, std::uint32_t,
                                    IDevice** device) { return _Open(path, device); });
    }
    ~ScopedTestKeys() { SetTokenDeviceOpener(nullptr); }
    ScopedTestKeys(const ScopedTestKeys&) = delete;
    ScopedTestKeys& operator=(const ScopedTestKeys&) = delete;

    void Plug(const std::string& path, TestKey key) { m_keys[path] = std::move(key); }
    int Opens() const { return m_opens; }

private:
    QXR _Open(const char* path, IDevice** device) {
        auto found = m_keys.find(path);
        if (found == m_keys.end()) return QXR_DEVICE_REMOVED;
        ++m_opens;
        auto* mock = new testing::NiceMock<MockDevice>;
        ON_CALL(*mock, GetLabel).WillByDefault(CopyText(found->second.label.c_str()));
        ON_CALL(*mock, GetSN).WillByDefault(CopyText(found->second.serial.c_str()));
        *device = mock;
        return QXR_OK;
    }

    std::map<std::string, TestKey> m_keys;
    int m_opens = 0;
};
