// The token manager as a library runs it, with the device monitor on the system's clock:
// a formatted virtual key served as /dev/hidraw0 appears and disappears while a caller
// waits for slot events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

#include "device/DeviceMutexName.h"
#include "device/cache/CacheTable.h"
#include "device/cache/FileInAppCache.h"
#include "platform/NamedObjects.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "token/MonitorDevFakes.h"
#include "token/VirtualKeyDevice.h"
#include "token/manager/LibraryAttach.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/SlotInfoShareMemory.h"
#include "token/manager/TokenMgr.h"
#include "virtualkey/card/CardState.h"

namespace {

constexpr const char* kKeyNode = "/dev/hidraw0";

class TokenHidEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        ::unsetenv("QXK_HID_DEVICE_FOLDER");  // the default: /dev
        m_stateFile = (m_folder.Path() / "key.state").string();
        CardSetup setup;
        setup.serial = Bytes{0x51, 0x58, 0, 0, 0, 0, 0, 0x2A};
        std::string fault;
        auto state = MakeBlankCard(setup, &fault);
        ASSERT_TRUE(state) << fault;
        CVirtualCard card(std::move(*state));
        FormatVirtualKey(
            &card, {FormatRecord(1, 0, API_TYPE_PKCS11 | API_TYPE_CSP, COMMON_MODEL_SAFEAPP, 1),
                    {},
                    {FID_SAFEAPP}});
        ASSERT_EQ(card.SaveTo(m_stateFile), QXR_OK);

        ASSERT_EQ(LibraryAttachDetach(nullptr, LIBRARY_ATTACH, nullptr), 1);
        m_pManager = GetITokenMgr();
        ASSERT_EQ(m_pManager->Initialize(1), QXR_OK);
        m_bInitialized = true;
    }

    void TearDown() override {
        m_key.Stop();
        if (m_bInitialized) m_pManager->Finalize();
        LibraryAttachDetach(nullptr, LIBRARY_DETACH, nullptr);
        for (const char* name :
             {CSlotInfoShareMemory().GetName(), CPKCSObjectChangeEventShareMemory().GetName(),
              kFormatInfoCacheName, kDevCacheName, kPINCacheName, kFileInAppCacheName,
              kLargeFileInAppCacheName})
            CNamedSharedMemory::Remove(name);
        const std::string deviceMutex = DeviceMutexName(kKeyNode);
        for (const char* name : {CSlotInfoShareMemory().GetMutexName(),
                                 CPKCSObjectChangeEventShareMemory().GetMutexName(),
                                 kCacheMutexName, kFileInAppMutexName, kLargeFileInAppMutexName,
                                 kDevMonMutexName, deviceMutex.c_str()})
            CNamedMutex::Remove(name);
    }

    // The next slot event, waited for on a thread; a wait that sees nothing for long is
    // cancelled by finalizing the manager, which fails the test instead of hanging it.
    QXR NextSlotEvent(std::uint32_t* slotId) {
        std::atomic<bool> done{false};
        auto waited = std::async(std::launch::async, [&] {
            const QXR status = m_pManager->WaitForSlotEvent(0, slotId);
            done = true;
            return status;
        });
        if (!WaitUntil([&] { return done.load(); })) {
            m_pManager->Finalize();
            m_bInitialized = false;
        }
        return waited.get();
    }

    ScopedRegistryRoot m_registry;
    TempFolder m_folder;
    std::string m_stateFile;
    ServedHidKey m_key;
    ITokenMgr* m_pManager = nullptr;
    bool m_bInitialized = false;
};

}  // namespace

TEST_F(TokenHidEndToEnd, AServedKeyWakesTheSlotEventWaitAndGetsASlot) {
    // The node is there before the key is bound onto it, so that the arrival is seen when
    // the key is mounted, however long the mount takes, and not at the node's creation.
    std::ofstream(kKeyNode).close();
    std::uint32_t slots[kSlotCount];
    std::uint32_t count = kSlotCount;
    ASSERT_EQ(m_pManager->GetSlotList(1, 1, slots, &count), QXR_OK);
    EXPECT_EQ(count, 0u);

    std::uint32_t slotId = 0;
    std::string fault;
    auto arrival = std::async(std::launch::async, [&] { return NextSlotEvent(&slotId); });
    ASSERT_TRUE(m_key.Start(QXK_VIRTUALKEY_PROGRAM, m_stateFile, kKeyNode, {}, &fault)) << fault;
    ASSERT_EQ(arrival.get(), QXR_OK);
    EXPECT_EQ(slotId, 1u);

    count = kSlotCount;
    ASSERT_EQ(m_pManager->GetSlotList(1, 1, slots, &count), QXR_OK);
    EXPECT_THAT(std::vector<std::uint32_t>(slots, slots + count), testing::ElementsAre(1));
    char names[kSlotCount][kMaxDevicePath] = {};
    count = kSlotCount;
    ASSERT_EQ(m_pManager->GetDevList(3, 1, 0, names[0], &count), QXR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], kKeyNode);

    m_key.Stop();
    slotId = 0;
    ASSERT_EQ(NextSlotEvent(&slotId), QXR_OK);
    EXPECT_EQ(slotId, 1u);
    int status = 0;
    ASSERT_EQ(m_pManager->GetSlotStatus(1, &status), QXR_OK);
    EXPECT_EQ(status, 2);
}
