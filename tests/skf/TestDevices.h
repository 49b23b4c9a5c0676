// Device objects of the tests: connected to a mock key whose end they count, registered in
// the handle table, with or without the key's SKF mutex.
#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "skf/device/SKeyDevice.h"
#include "skf/frame/KeyObjectManager.h"
#include "token/MockDevice.h"

// A mock key that counts its releases, in a counter that outlives the test's own variables.
class CCountingDevice : public MockDevice {
public:
    explicit CCountingDevice(std::shared_ptr<int> releases) : m_pReleases(std::move(releases)) {}
    ~CCountingDevice() override { ++*m_pReleases; }

private:
    std::shared_ptr<int> m_pReleases;
};

struct TestDevice {
    CSKeyDevice* device = nullptr;  // alive while the table or another object refers to it
    testing::NiceMock<CCountingDevice>* key = nullptr;
    HANDLE handle = nullptr;
    std::shared_ptr<int> releases = std::make_shared<int>(0);  // 1 once the device object is gone
};

inline HANDLE HandleOf(const CSKeyObject* object) {
    return reinterpret_cast<HANDLE>(object->GetHandle());
}

// Registers object with the table, which keeps it from now on; its handle.
inline HANDLE Register(CSKeyObject* object) {
    EXPECT_TRUE(CKeyObjectManager::GetInstance()->AddSKeyObject(object));
    const HANDLE handle = HandleOf(object);
    object->Release();
    return handle;
}

enum class WithMutex { No, Yes };

// A connected, initialised device of the key at path, in the table.
inline void MakeDevice(TestDevice* test, const std::string& path, const char* serial,
                       WithMutex mutex = WithMutex::No) {
    test->key = new testing::NiceMock<CCountingDevice>(test->releases);
    test->device = new CSKeyDevice;
    if (mutex == WithMutex::Yes) {
        EXPECT_TRUE(test->device->CreateSKFDeviceMutex(path.c_str()));
    }
    test->device->SetConnected(test->key, path.c_str(), serial);
    test->device->SetInitialized(true);
    test->handle = Register(test->device);
}
