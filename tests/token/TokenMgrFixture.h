// A token manager over virtual keys in this process: each key sits behind a device path of
// the token layer's opener, reached by the device layer through an in-process transport;
// the slot table is filled by hand with the paths or by the slot list, and tokens are mock
// tokens made by the token factory, which records what it was asked to make. The device
// monitor lists the keys plugged in, on the test's time, and its changes are told when the
// test calls them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "device/CardFacts.h"
#include "device/VirtualCardDevice.h"
#include "device/cache/CacheTable.h"
#include "device/cache/FileInAppCache.h"
#include "platform/Log.h"
#include "platform/NamedObjects.h"
#include "token/MockToken.h"
#include "token/MonitorDevFakes.h"
#include "token/TestKeys.h"
#include "token/VirtualKeyDevice.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/SlotInfoShareMemory.h"
#include "token/manager/TokenMgr.h"
#include "token/token/TokenCaches.h"
#include "token/token/TokenFactory.h"
#include "virtualkey/card/CardState.h"

class TokenMgrFixture : public testing::Test {
protected:
    // What the token factory was asked to make.
    struct MadeToken {
        MockToken* token;
        std::string serial;
        std::uint8_t interfaceFlags;
        std::uint32_t keepCurrent;
        std::uint16_t dfId;
        std::uint32_t initialised;
    };

    struct VirtualKey {
        std::string serial;  // as the key reports it
        std::shared_ptr<CVirtualCard> card;
    };

    void SetUp() override {
        ASSERT_EQ(CSlotInfoShareMemory::GetInstance()->Init(), 1);
        ASSERT_EQ(CPKCSObjectChangeEventShareMemory::GetInstance()->Init(), 1);
        SetMonitorDevOverride(&m_monitor);
        SetTokenDeviceOpener([this](const char* path, std::uint32_t slotId, std::uint32_t,
                                    IDevice** device) { return _Open(path, slotId, device); });
        SetITokenFactory([this](IDevice* device, IToken** token, const char* serial,
                                std::uint32_t serialLength, std::uint8_t interfaceFlags,
                                std::uint32_t keepCurrent, std::uint16_t dfId,
                                std::uint32_t initialised) {
            auto made = std::make_unique<testing::NiceMock<MockToken>>(
                std::string(serial, serialLength), device);
            m_made.push_back({made.get(), std::string(serial, serialLength), interfaceFlags,
                              keepCurrent, dfId, initialised});
            *token = made.get();
            m_tokens.push_back(std::move(made));
            return QXR_OK;
        });
    }

    void TearDown() override {
        m_monitor.Uninit();
        SetMonitorDevOverride(nullptr);
        SetITokenFactory(nullptr);
        SetTokenDeviceOpener(nullptr);
        CSlotInfoShareMemory* slots = CSlotInfoShareMemory::GetInstance();
        CNamedSharedMemory::Remove(slots->GetName());
        CNamedMutex::Remove(slots->GetMutexName());
        CSlotInfoShareMemory::DestroyInstance();
        CPKCSObjectChangeEventShareMemory* changes =
            CPKCSObjectChangeEventShareMemory::GetInstance();
        CNamedSharedMemory::Remove(changes->GetName());
        CNamedMutex::Remove(changes->GetMutexName());
        CPKCSObjectChangeEventShareMemory::DestroyInstance();
        ReleaseTokenCaches();
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        for (const char* name :
             {kFormatInfoCacheName, kDevCacheName, kPINCacheName, kSessionKeyCacheName,
              kFileInAppCacheName, kLargeFileInAppCacheName})
            CNamedSharedMemory::Remove(name);
        for (const char* name : {kCacheMutexName, kFileInAppMutexName, kLargeFileInAppMutexName})
            CNamedMutex::Remove(name);
        for (const std::string& path : m_pluggedPaths) {
            CNamedMutex::Remove(DeviceMutexName(path));
            CCardFacts::Remove(path);
        }
        CLogger::DestroyInstance();
        CNamedMutex::Remove("LogMutex");
    }

    // Puts a key behind the path, in place of the one there: formatted for the classic
    // application unless another format is given, blank without one.
    void Plug(const std::string& path, std::uint8_t serialByte, const std::string& label,
              std::uint16_t customerId = kDefaultCustomerId,
              const std::optional<KeyFormat>& format = ClassicFormat()) {
        CardSetup setup;
        setup.serial = Bytes{0x51, 0x58, 0, 0, 0, 0, 0, serialByte};
        setup.customerId = customerId;
        setup.label = label;
        std::string fault;
        auto state = MakeBlankCard(setup, &fault);
        ASSERT_TRUE(state) << fault;
        auto card = std::make_shared<CVirtualCard>(std::move(*state));
        if (format) FormatVirtualKey(card.get(), *format);
        char serial[17];
        std::snprintf(serial, sizeof serial, "515800000000%04X", serialByte);
        m_keys[path] = {serial, std::move(card)};
        m_pluggedPaths.insert(path);
    }

    static KeyFormat ClassicFormat() {
        return {FormatRecord(1, 0, API_TYPE_PKCS11 | API_TYPE_CSP, COMMON_MODEL_SAFEAPP, 1),
                {},
                {FID_SAFEAPP}};
    }

    // The key behind the path is pulled out; devices still open on it keep its card.
    void Unplug(const std::string& path) { m_keys.erase(path); }

    // Slots 1, 2, ... for the paths, as a slot list would give them.
    void FillSlots(const std::vector<std::string>& paths) {
        ASSERT_TRUE(CSlotInfoShareMemory::GetInstance()->InitSlotInfos(paths));
    }

    std::string SerialOf(const std::string& path) { return m_keys.at(path).serial; }

    int Opens() const { return m_nOpens; }

    // The device monitor's enumeration: the paths of the keys plugged in, in path order.
    QXR EnumerateKeys(std::vector<std::string>* paths) {
        ++m_nEnumerations;
        if (m_bEnumerationFails) return QXR_NOT_SUPPORTED;
        paths->clear();
        for (const auto& [path, key] : m_keys) paths->push_back(path);
        return QXR_OK;
    }

    ScopedNamePrefix m_prefix;
    bool m_bEnumerationFails = false;
    int m_nEnumerations = 0;
    CFakeMonitorDevTime m_time;
    CFakeDevChangeMonitor m_changeMonitor;
    CMonitorDev m_monitor{{[this](std::vector<std::string>* paths) { return EnumerateKeys(paths); },
                           &m_time, &m_changeMonitor}};
    std::vector<MadeToken> m_made;
    CHandleCounter m_handles;
    CTokenMgr m_manager{m_handles};

private:
    QXR _Open(const char* path, std::uint32_t slotId, IDevice** device) {
        const auto found = m_keys.find(path);
        if (found == m_keys.end()) return QXR_DEVICE_REMOVED;
        ++m_nOpens;
        return CDevice::OpenAndInit(std::make_unique<CVirtualCardDevice>(found->second.card), path,
                                    slotId, device);
    }

    std::map<std::string, VirtualKey> m_keys;
    std::set<std::string> m_pluggedPaths;
    std::vector<std::unique_ptr<MockToken>> m_tokens;
    int m_nOpens = 0;
};
