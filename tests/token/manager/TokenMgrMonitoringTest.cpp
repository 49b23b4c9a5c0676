// The token manager with device monitoring: the monitor started by the first Initialize and
// stopped by the last Finalize, its events, and removals reaching the tokens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/ChildProcess.h"
#include "token/TokenMgrFixture.h"

namespace {

using testing::ElementsAre;

constexpr const char* kPathA = "/dev/hidraw0";
constexpr const char* kPathB = "/dev/hidraw1";

class TokenMgrMonitoringTest : public TokenMgrFixture {
protected:
    void SetUp() override {
        TokenMgrFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
    }

    std::vector<std::uint32_t> SlotList() {
        std::uint32_t slots[kSlotCount] = {};
        std::uint32_t count = kSlotCount;
        EXPECT_EQ(m_manager.GetSlotList(1, 1, slots, &count), QXR_OK);
        return std::vector<std::uint32_t>(slots, slots + count);
    }

    int Change() { return m_monitor.OnDevChange(1, 1); }
};

}  // namespace

TEST_F(TokenMgrMonitoringTest, TheFirstInitializeStartsTheMonitorAndTheLastFinalizeStopsIt) {
    ASSERT_EQ(m_manager.Initialize(1), QXR_OK);
    EXPECT_EQ(m_changeMonitor.Inits(), 1);
    EXPECT_EQ(m_nEnumerations, 1);
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotIDUsed(1), 1u);
    ASSERT_EQ(m_manager.Initialize(1), QXR_OK);
    EXPECT_EQ(m_changeMonitor.Inits(), 1);

    std::uint32_t slotId = 0;
    EXPECT_EQ(m_manager.WaitForSlotEvent(1, &slotId), QXR_FAILED);
    EXPECT_EQ(m_manager.WaitForSlotEvent(1, nullptr), QXR_INVALID_PARAM);
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(m_manager.WaitForSlotEvent(1, &slotId), QXR_OK);
    EXPECT_EQ(slotId, 2u);
    EXPECT_THAT(SlotList(), ElementsAre(1, 2));

    EXPECT_EQ(m_manager.Finalize(), QXR_OK);
    EXPECT_EQ(m_changeMonitor.Stops(), 0);
    EXPECT_EQ(m_manager.Finalize(), QXR_OK);
    EXPECT_EQ(m_changeMonitor.Stops(), 1);
    EXPECT_EQ(m_manager.WaitForSlotEvent(1, &slotId), QXR_FAILED);

    // The manager listens no more.
    IToken* token = nullptr;
    const std::uint32_t slotB = 2;
    ASSERT_EQ(m_manager.GetToken(&slotB, TOKEN_KEY_SLOT_ID, &token), QXR_OK);
    Unplug(kPathB);
    ASSERT_EQ(Change(), 1);
    EXPECT_FALSE(static_cast<MockToken*>(token)->Removed());
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_OK);
}

// With the monitor running, the device list is built again only after the monitor has
// enumerated the keys again; without it, on every call.
TEST_F(TokenMgrMonitoringTest, TheDeviceListIsRebuiltOnlyAfterAChange) {
    EXPECT_THAT(SlotList(), ElementsAre(1));
    EXPECT_THAT(SlotList(), ElementsAre(1));
    EXPECT_EQ(m_nEnumerations, 2);

    ASSERT_EQ(m_manager.Initialize(1), QXR_OK);
    const int afterStart = m_nEnumerations;
    EXPECT_THAT(SlotList(), ElementsAre(1));
    EXPECT_THAT(SlotList(), ElementsAre(1));
    EXPECT_EQ(m_nEnumerations, afterStart + 1);

    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_EQ(Change(), 1);
    EXPECT_THAT(SlotList(), ElementsAre(1, 2));
    EXPECT_EQ(m_nEnumerations, afterStart + 3);
    ASSERT_EQ(m_manager.Finalize(), QXR_OK);
}

TEST_F(TokenMgrMonitoringTest, ARemovalReachesTheTokenOfTheKey) {
    ASSERT_EQ(m_manager.Initialize(1), QXR_OK);
    IToken* token = nullptr;
    const std::uint32_t slotA = 1;
    ASSERT_EQ(m_manager.GetToken(&slotA, TOKEN_KEY_SLOT_ID, &token), QXR_OK);
    auto* mock = static_cast<MockToken*>(token);
    Unplug(kPathA);
    ASSERT_EQ(Change(), 1);
    EXPECT_TRUE(mock->Removed());
    EXPECT_EQ(mock->References(), 1);
    EXPECT_EQ(m_manager.IsTokenInUse(token), QXR_INVALID_HANDLE);
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_INVALID_HANDLE);
    EXPECT_EQ(m_manager.GetToken(&slotA, TOKEN_KEY_SLOT_ID, &token), QXR_FAILED);

    CRecordingListener listener;
    EXPECT_EQ(m_manager.AddDevChangeListener(&listener), QXR_OK);
    EXPECT_EQ(m_manager.AddDevChangeListener(nullptr), QXR_INVALID_PARAM);
    ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(listener.Changes().size(), 1u);
    EXPECT_EQ(m_manager.RemoveDevChangeListener(&listener), QXR_OK);
    ASSERT_EQ(m_manager.Finalize(), QXR_OK);
}

// The monitor thread tells a removal to a listener registered before the manager, then to
// the manager, while the last Finalize runs: Finalize must neither wait for the thread
// while it holds what the thread needs, nor leave before the removal was told. Run in a
// child process under a watchdog, so that a deadlock fails the test instead of hanging it.
TEST_F(TokenMgrMonitoringTest, FinalizeDuringARemovalCallbackCompletes) {
    ChildProcess child([this] {
        ::alarm(30);
        CRecordingListener first;
        std::atomic<bool> inside{false};
        first.OnChange([&](const DevChange&) {
            inside = true;
            WaitUntil([&] { return m_manager.IsInitialized() == 0; });
        });
        if (m_manager.AddDevChangeListener(&first) != QXR_OK) return 1;
        if (m_manager.Initialize(1) != QXR_OK) return 2;
        IToken* token = nullptr;
        const std::uint32_t slotA = 1;
        if (m_manager.GetToken(&slotA, TOKEN_KEY_SLOT_ID, &token) != QXR_OK) return 3;

        Unplug(kPathA);
        std::thread monitorThread([this] { m_monitor.OnDevChange(1, 1); });
        m_changeMonitor.OnStop([&] { monitorThread.join(); });
        if (!WaitUntil([&] { return inside.load(); })) return 4;
        if (m_manager.Finalize() != QXR_OK) return 5;
        if (monitorThread.joinable()) return 6;
        auto* mock = static_cast<MockToken*>(token);
        if (!mock->Removed() || mock->References() != 1) return 7;
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
}
