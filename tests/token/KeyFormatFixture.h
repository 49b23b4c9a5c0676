// A formatted virtual key with a known serial number, the token layer's record caches
// under names of the test's own, and the device that reaches the key.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "device/cache/CacheTable.h"
#include "platform/NamedObjects.h"
#include "token/TestKeys.h"
#include "token/VirtualKeyDevice.h"
#include "token/token/TokenCaches.h"
#include "virtualkey/card/CardState.h"

class KeyFormatFixture : public testing::Test {
protected:
    static constexpr const char* kSerial = "0102030405060708";
    static constexpr std::uint32_t kSerialLength = 16;

    void TearDown() override {
        ReleaseTokenCaches();
        CNamedSharedMemory::Remove(kFormatInfoCacheName);
        CNamedSharedMemory::Remove(kDevCacheName);
        CNamedMutex::Remove(kCacheMutexName);
    }

    // A blank key when format is null.
    void MakeKey(const KeyFormat* format, std::uint16_t customerId = kDefaultCustomerId) {
        CardSetup setup;
        setup.serial = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
        setup.customerId = customerId;
        std::string fault;
        auto state = MakeBlankCard(setup, &fault);
        ASSERT_TRUE(state) << fault;
        m_card = std::make_unique<CVirtualCard>(std::move(*state));
        if (format) FormatVirtualKey(m_card.get(), *format);
        m_device = std::make_unique<testing::NiceMock<VirtualKeyDevice>>(m_card.get());
    }

    // Sends a command to the key without counting it.
    Bytes Send(const Bytes& command) { return m_card->Transmit(command.data(), command.size()); }

    // The records of the key as the caches hold them; false when there is none.
    static bool CachedFormat(FormatInfo* record) {
        ICache* cache = GetFormatInfoCache();
        return cache && cache->GetInfo(Key(), kSerialLength, record, 0) == QXR_OK;
    }
    static bool CachedCurrentDF(std::uint16_t* dfId) {
        ICache* cache = GetDevInfoCache();
        return cache && cache->GetInfo(Key(), kSerialLength, dfId, QX_CACHE_INFO_APPID) == QXR_OK;
    }
    static bool HasDevInfo() {
        ICache* cache = GetDevInfoCache();
        std::uint32_t offset = 0;
        return cache && cache->Find(Key(), kSerialLength, &offset) == 1;
    }
    static const std::uint8_t* Key() { return reinterpret_cast<const std::uint8_t*>(kSerial); }

    ScopedNamePrefix m_prefix;
    std::unique_ptr<CVirtualCard> m_card;
    std::unique_ptr<testing::NiceMock<VirtualKeyDevice>> m_device;
};
