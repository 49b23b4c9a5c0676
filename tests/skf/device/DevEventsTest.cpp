// The device state manager in-process on its own clock, against keys served as
// /dev/hidraw0 and 1: how long events wait, their order and the pace of the waiter's
// returns, a name that does not fit, a second waiter, and the unload with a waiter inside or
// coming in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "pkcs11/MockTokenMgr.h"
#include "skf/ServedSKFKeys.h"
#include "skf/device/KeyDevStateManager.h"
#include "skf/device/ShortDevNameManager.h"
#include "skf/frame/SKFLibrary.h"

namespace {

// Seconds that move only when the test moves them, or when the manager pauses.
class CTestClock final : public IDevEventClock {
public:
    std::int64_t NowSeconds() override { return m_milliseconds / 1000; }
    void Pause(std::uint32_t milliseconds, std::unique_lock<CInProcessMutex>&,
               CInProcessCondition&) override {
        m_milliseconds += milliseconds;
    }
    void Set(std::int64_t seconds) { m_milliseconds = seconds * 1000; }

private:
    std::atomic<std::int64_t> m_milliseconds{0};
};

struct Heard {
    ULONG result;
    std::string name;
    ULONG event;
    ULONG length;
};

class DevEventsTest : public ServedSKFKeys {
protected:
    void SetUp() override {
        ServedSKFKeys::SetUp();
        if (IsSkipped()) return;
        m_pPreviousTokenMgr = SetITokenMgrOverride(&m_tokenMgr);
        SKFLibraryAttach(SKFDeviceEvents::Off);
        m_clock.Set(1000);
        m_pManager = std::make_unique<CKeyDevStateManager>(&m_clock);
        m_pManager->Init();
    }

    void TearDown() override {
        if (m_pManager) {
            m_pManager->Stop();
            m_pManager.reset();
            SKFLibraryDetach();
            SetITokenMgrOverride(m_pPreviousTokenMgr);
        }
        ServedSKFKeys::TearDown();
    }

    // A wait on another thread, with room for length bytes of the name.
    std::future<Heard> WaitOnce(ULONG length = 64) {
        return std::async(std::launch::async, [this, length] {
            char name[64] = {};
            Heard heard{SAR_UNKNOWNERR, "", 0, length};
            heard.result = m_pManager->WaitForDevEvent(name, &heard.length, &heard.event);
            heard.name = name;
            return heard;
        });
    }

    // The wait's answer once cancelled, when it has none by then.
    Heard Cancelled(std::future<Heard>& waiting) {
        while (waiting.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            m_pManager->CancelWaitForDevEvent();
        return waiting.get();
    }

    testing::NiceMock<MockTokenMgr> m_tokenMgr;
    CTestClock m_clock;
    std::unique_ptr<CKeyDevStateManager> m_pManager;

private:
    ITokenMgr* m_pPreviousTokenMgr = nullptr;
};

}  // namespace

TEST_F(DevEventsTest, AnEventWaitsUnderSixSecondsForItsCaller) {
    m_pManager->OnDevChange(1, 1);  // the list before the key
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    m_pManager->OnDevChange(1, 1);
    m_clock.Set(1005);
    const Heard kept = WaitOnce().get();
    EXPECT_EQ(kept.result, SAR_OK);
    EXPECT_EQ(kept.name, "TAVRIMON_HKEY0");
    EXPECT_EQ(kept.event, kDevEventArrived);
    EXPECT_EQ(kept.length, 15u);

    m_clock.Set(2000);
    m_keys[0].Stop();
    m_pManager->OnDevChange(1, 1);
    m_clock.Set(2006);
    auto waiting = WaitOnce();
    EXPECT_EQ(Cancelled(waiting).result, SAR_FAIL) << "the removal is gone";
}

TEST_F(DevEventsTest, TwoArrivalsComeOldestFirstThreeSecondsApart) {
    m_pManager->OnDevChange(1, 1);
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(ServeKey(1, true));
    m_pManager->OnDevChange(1, 1);

    const Heard first = WaitOnce().get();
    const std::int64_t firstReturn = m_clock.NowSeconds();
    const Heard second = WaitOnce().get();
    EXPECT_EQ(first.name, "TAVRIMON_HKEY0");
    EXPECT_EQ(second.name, "TAVRIMON_HKEY1");
    EXPECT_EQ(second.result, SAR_OK);
    EXPECT_GE(m_clock.NowSeconds() - firstReturn, 3);
}

TEST_F(DevEventsTest, ANameThatDoesNotFitUsesUpItsEvent) {
    m_pManager->OnDevChange(1, 1);
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    m_pManager->OnDevChange(1, 1);
    const Heard tooSmall = WaitOnce(14).get();
    EXPECT_EQ(tooSmall.result, SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.length, 14u);
    auto next = WaitOnce();
    EXPECT_EQ(Cancelled(next).result, SAR_FAIL);

    ULONG length = 0;
    ULONG event = 0;
    char name[4];
    EXPECT_EQ(m_pManager->WaitForDevEvent(name, &length, &event), SAR_INVALIDPARAMERR);
    EXPECT_EQ(m_pManager->WaitForDevEvent(nullptr, &length, &event), SAR_INVALIDPARAMERR);
}

TEST_F(DevEventsTest, ASecondWaiterIsRefusedAndTheFirstStaysCancellable) {
    auto first = WaitOnce();
    while (!m_pManager->IsWaiting()) std::this_thread::yield();
    char name[64];
    ULONG length = sizeof name;
    ULONG event = 0;
    EXPECT_EQ(m_pManager->WaitForDevEvent(name, &length, &event), SAR_FAIL);
    EXPECT_EQ(m_pManager->CancelWaitForDevEvent(), SAR_OK);
    EXPECT_EQ(first.get().result, SAR_FAIL);
    EXPECT_EQ(m_pManager->CancelWaitForDevEvent(), SAR_OK) << "no waiter";
}

// The library's own manager: the unload cancels the waiter and lets it leave first.
TEST_F(DevEventsTest, TheUnloadWaitsForTheWaiterToLeave) {
    m_pManager->Stop();
    m_pManager.reset();
    CKeyDevStateManager::CUse()->Init();
    auto waiting = std::async(std::launch::async, [] {
        char name[64];
        ULONG length = sizeof name;
        ULONG event = 0;
        return CKeyDevStateManager::CUse()->WaitForDevEvent(name, &length, &event);
    });
    while (!CKeyDevStateManager::CUse()->IsWaiting()) std::this_thread::yield();
    SKFLibraryDetach();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), SAR_FAIL);
    SetITokenMgrOverride(nullptr);
}

// A caller that comes in as the manager stops is refused or released, whichever side of the
// stop it arrives on; a waiter left behind would hold up the unload for ever.
TEST_F(DevEventsTest, AWaiterArrivingAsTheManagerStopsIsNeverLeftWaiting) {
    for (int round = 0; round < 50; ++round) {
        CKeyDevStateManager manager(&m_clock);
        manager.Init();
        auto waiting = std::async(std::launch::async, [&manager] {
            char name[64];
            ULONG length = sizeof name;
            ULONG event = 0;
            return manager.WaitForDevEvent(name, &length, &event);
        });
        manager.Stop();
        // A bound against a hang, not a measure of speed: the waiter is released at once.
        if (waiting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": the waiter was left waiting";
            while (waiting.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                manager.CancelWaitForDevEvent();
        }
        const ULONG result = waiting.get();
        EXPECT_TRUE(result == SAR_FAIL || result == SAR_NOTINITIALIZEERR)
            << "round " << round << ": 0x" << std::hex << result;
    }
}

TEST_F(DevEventsTest, AKeyWithoutAFreeSlotIsListedByItsPathAndARemovedKeyFreesItsSlot) {
    CShortDevNameManager* table = CShortDevNameManager::GetMapped();
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    m_pManager->OnDevChange(1, 1);
    ASSERT_TRUE(table->HasDevice("/dev/hidraw0"));
    m_keys[0].Stop();
    m_pManager->OnDevChange(1, 1);
    EXPECT_FALSE(table->HasDevice("/dev/hidraw0"));

    // Slots left by keys that went while no process noticed.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(table->AddDevice("/dev/hidraw-gone" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(ServeKey(1, true));
    char list[64];
    ULONG size = sizeof list;
    ASSERT_EQ(m_pManager->EnumDev(list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("/dev/hidraw1\0", 14));
}
