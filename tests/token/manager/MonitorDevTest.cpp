// The device-event listener over virtual keys in this process: the keys it lists, the slot
// table it keeps, what it tells listeners and what callers waiting for slot events get.
// The test makes the monitor's calls itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/InProcessSharedPreference.h"
#include "token/TokenMgrFixture.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Plugs and unplugs virtual keys and calls OnDevChange, then compares the slot table in
// CSlotInfoShareMemory, what the recording listeners were told, and what WaitForSlotEvent returns.
// Each SlotEventCall keeps one call's outputs, pre-filled so a test can tell which ones the
// monitor did not write. CBlockingWait runs the blocking form of the call on its own thread.
// WaitersAre polls WaitingCount until that thread is seen waiting, so a change made afterwards
// goes to the waiter rather than being queued for later polls. The tests set the fixture's m_time
// clock and read the sleeps it records.
constexpr const char* kPathA = "/dev/hidraw0";
constexpr const char* kPathB = "/dev/hidraw1";
constexpr const char* kPathC = "/dev/hidraw2";
// An output still holding this value after a call was not written by that call; the tests compare
// slotId and kind against it.
constexpr std::uint32_t kNotWritten = 0xEEEE;

// The outputs of one call of WaitForSlotEvent.
struct SlotEventCall {
    char name[64] = {};
    // In-out: the buffer size going in; afterwards the tests expect the name's length with its
    // terminator, e.g. 13 for /dev/hidraw1.
    std::uint32_t length = sizeof name;
    std::uint32_t slotId = kNotWritten;
    std::uint32_t kind = kNotWritten;
    // Stays QXR_NOT_IMPLEMENTED until Wait runs, so a call that never ran cannot pass as QXR_OK or
    // QXR_FAILED.
    QXR result = QXR_NOT_IMPLEMENTED;

    void Wait(CMonitorDev* monitor, int block) {
        result = monitor->WaitForSlotEvent(name, &length, &slotId, &kind, block);
    }
};

// A blocking call on a thread of its own.
class CBlockingWait {
public:
    // A length below 64 makes the monitor see a smaller buffer than name really is, as the
    // one-byte-short test needs.
    explicit CBlockingWait(CMonitorDev* monitor, std::uint32_t length = 64) {
        call.length = length;
        // The thread captures this and writes call, so the object must stay in place until the
        // thread is joined.
        m_thread = std::thread([this, monitor] { call.Wait(monitor, 1); });
    }
    // Joins a thread whose Result was never asked for, so call outlives the thread writing it;
    // this blocks until the wait returns.
    ~CBlockingWait() {
        if (m_thread.joinable()) m_thread.join();
    }
    CBlockingWait(const CBlockingWait&) = delete;
    CBlockingWait& operator=(const CBlockingWait&) = delete;

    // Call at most once: it joins unconditionally, and joining an already joined thread throws
    // std::system_error.
    const SlotEventCall& Result() {
        m_thread.join();
        return call;
    }

    SlotEventCall call;

private:
    std::thread m_thread;
};

class MonitorDevTest : public TokenMgrFixture {
protected:
    // Key A is plugged in when monitoring starts; the first device-list query gives it
    // slot 1 and is what the change after is told against.
    void SetUp() override {
        TokenMgrFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
        ASSERT_EQ(m_monitor.Init(), QXR_OK);
        ASSERT_EQ(m_changeMonitor.Listener(), &m_monitor);
        std::uint32_t size = 0;
        // Only the size is asked for; the value is not checked.
        ASSERT_EQ(m_monitor.GetDevList(nullptr, &size), QXR_OK);
        ASSERT_EQ(m_monitor.AddListener(&m_listener), QXR_OK);
    }

    // Returns 1 when a key arrived or left since the last call, and 0 when nothing changed or the
    // enumeration failed, as the tests below expect.
    int Change() { return m_monitor.OnDevChange(1, 1); }

    // With block 0 the call returns at once; with nothing queued, the result is QXR_FAILED.
    SlotEventCall Poll(std::uint32_t length = 64) {
        SlotEventCall call;
        call.length = length;
        call.Wait(&m_monitor, 0);
        return call;
    }

    bool WaitersAre(std::size_t count) {
        // Used before a change so that the event reaches the waiting thread rather than the queue.
        return WaitUntil([&] { return m_monitor.WaitingCount() == count; });
    }

    static std::string SlotPath(std::uint32_t slotId) {
        SlotInfoEntry entry{};
        // An empty string stands for a slot the table does not hold, which the tests read as
        // freed.
        if (!CSlotInfoShareMemory::GetInstance()->GetSlotInfo(slotId, &entry)) return "";
        return entry.devicePath;
    }

    static std::string SlotSerial(std::uint32_t slotId) {
        SlotInfoEntry entry{};
        if (!CSlotInfoShareMemory::GetInstance()->GetSlotInfo(slotId, &entry)) return "";
        return entry.serial;
    }

    // The last DevChange field is 0 for an arrival and 1 for a removal, as in the expectations
    // below.
    DevChange Arrival(const char* path, std::uint32_t slotId) {
        return {path, SerialOf(path), slotId, 0};
    }

    CRecordingListener m_listener;
};

}  // namespace

TEST_F(MonitorDevTest, AKeyComingAndGoingKeepsItsSlotAndIsToldAndQueued) {
    EXPECT_EQ(SlotPath(1), kPathA);
    EXPECT_EQ(Change(), 0);  // nothing changed
    EXPECT_THAT(m_listener.Changes(), IsEmpty());

    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    const std::string serialA = SerialOf(kPathA);
    const std::string serialB = SerialOf(kPathB);
    // B takes slot 2, the one after A's slot 1.
    EXPECT_EQ(Change(), 1);
    EXPECT_EQ(SlotPath(2), kPathB);
    EXPECT_EQ(SlotSerial(2), serialB);
    EXPECT_THAT(m_listener.Changes(), ElementsAre(DevChange{kPathB, serialB, 2, 0}));

    SlotEventCall event = Poll();
    EXPECT_EQ(event.result, QXR_OK);
    EXPECT_STREQ(event.name, kPathB);
    EXPECT_EQ(event.length, std::strlen(kPathB) + 1);
    EXPECT_EQ(event.slotId, 2u);
    EXPECT_EQ(event.kind, SLOT_EVENT_ARRIVAL);
    EXPECT_THAT(m_time.Sleeps(), ElementsAre(2000u));  // found queued: the pause
    // The single queued event was consumed by the poll before.
    EXPECT_EQ(Poll().result, QXR_FAILED);

    Unplug(kPathA);
    EXPECT_EQ(Change(), 1);
    // A's slot is freed while B keeps slot 2.
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotIDUsed(1), 0u);
    EXPECT_EQ(SlotPath(2), kPathB);
    EXPECT_THAT(m_listener.Changes(),
                ElementsAre(DevChange{kPathB, serialB, 2, 0}, DevChange{kPathA, serialA, 1, 1}));
    event = Poll();
    EXPECT_EQ(event.result, QXR_OK);
    EXPECT_STREQ(event.name, kPathA);
    EXPECT_EQ(event.slotId, 1u);
    EXPECT_EQ(event.kind, SLOT_EVENT_REMOVAL);

    // A failed enumeration changes nothing: the key pulled meanwhile is seen afterwards.
    Unplug(kPathB);
    m_bEnumerationFails = true;
    EXPECT_EQ(Change(), 0);
    m_bEnumerationFails = false;
    EXPECT_EQ(Change(), 1);
    EXPECT_EQ(m_listener.Changes().back(), (DevChange{kPathB, serialB, 2, 1}));
}

TEST_F(MonitorDevTest, ListenersRegisteredTwiceAreToldTwiceAndRemovedAtOnce) {
    CRecordingListener first;
    CRecordingListener second;
    // Each of the four registrations is accepted, duplicates included.
    for (CRecordingListener* listener : {&first, &second, &first, &second})
        ASSERT_EQ(m_monitor.AddListener(listener), QXR_OK);
    EXPECT_EQ(m_monitor.AddListener(nullptr), QXR_INVALID_PARAM);

    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_EQ(Change(), 1);
    // One change and two registrations each give two calls each.
    EXPECT_EQ(first.Changes().size(), 2u);
    EXPECT_EQ(second.Changes().size(), 2u);

    // One removal drops both registrations: first stays at 2 while second goes from 2 to 4.
    m_monitor.RemoveListener(&first);
    Unplug(kPathB);
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(first.Changes().size(), 2u);
    EXPECT_EQ(second.Changes().size(), 4u);
}

// A listener may remove another from its call: that one is told no more.
TEST_F(MonitorDevTest, AListenerRemovedDuringACallIsNotCalledAfterIt) {
    CRecordingListener later;
    // m_listener was added in SetUp, so it is called before later and removes it in the middle of
    // the notification.
    m_listener.OnChange([&](const DevChange&) { m_monitor.RemoveListener(&later); });
    ASSERT_EQ(m_monitor.AddListener(&later), QXR_OK);
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(m_listener.Changes().size(), 1u);
    EXPECT_THAT(later.Changes(), IsEmpty());
}

TEST_F(MonitorDevTest, AKeyOfAnotherCustomerGetsNoSlotNoCallAndNoEvent) {
    // Customer id 0x1234 is not the default, so B is ignored entirely.
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta", 0x1234));
    EXPECT_EQ(Change(), 0);
    EXPECT_THAT(m_listener.Changes(), IsEmpty());
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotIDUsed(2), 0u);
    EXPECT_EQ(Poll().result, QXR_FAILED);

    char paths[64];
    std::uint32_t size = sizeof paths;
    ASSERT_EQ(m_monitor.GetDevList(paths, &size), QXR_OK);
    // Only A is listed: 12 path bytes, its terminator and a closing terminator make 14.
    EXPECT_EQ(std::string(paths, size), std::string(kPathA) + '\0' + '\0');
}

// What the key left behind is cleared in order: its object-change entry, its login states
// and its slot before the listeners hear of it, its cache records after, and the event last.
TEST_F(MonitorDevTest, ARemovedKeyIsForgottenInOrder) {
    const std::string serial = SerialOf(kPathA);
    // The serial's bytes are the key under which the login state and the cache records are stored.
    const auto* key = reinterpret_cast<const std::uint8_t*>(serial.data());
    const auto keyLength = static_cast<std::uint32_t>(serial.size());
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeEvent(serial.c_str(), 7);
    IInProcessSharedPreference* preference = GetIInProcessSharedPreference(1);
    const std::uint32_t loggedIn = 1;
    // Login state 1 under 0x3F01 for this key; the listener checks that it has become 0.
    ASSERT_EQ(preference->Set(key, keyLength, 0x3F01, &loggedIn), QXR_OK);
    const std::uint8_t value[kCacheValueSize] = {1};
    ICache* records[] = {GetSessionKeyCache(), GetFormatInfoCache(), GetDevInfoCache()};
    for (ICache* cache : records) {
        ASSERT_NE(cache, nullptr);
        ASSERT_EQ(cache->SetInfo(key, keyLength, value, QX_CACHE_INFO_VALID), QXR_OK);
    }
    // Its key's count of file changes vouches for the copy, which therefore serves the second
    // read.
    class CountedDevice : public MockDevice {
        std::uint64_t FileCopyStamp() override { return 1; }
    };
    testing::NiceMock<CountedDevice> device;
    // Counts the reads that reached the device rather than the copy.
    int cardReads = 0;
    ON_CALL(device, ReadFile)
        .WillByDefault([&](std::uint16_t, std::uint32_t, std::uint8_t* out, std::uint32_t* length,
                           std::uint32_t) {
            ++cardReads;
            std::memset(out, 0x5A, *length);
            return QXR_OK;
        });
    const auto readFile = [&] {
        std::uint8_t out[16];
        std::uint32_t length = sizeof out;
        return CFileInAppShareMemory::GetInstance()->GetFileInApp(
            &device, serial.c_str(), keyLength, 0x3F01, 0x0A01, out, 0, &length, sizeof out);
    };
    ASSERT_EQ(readFile(), QXR_OK);
    ASSERT_EQ(readFile(), QXR_OK);
    // The first read went to the device; the second was served without it.
    ASSERT_EQ(cardReads, 1);

    const auto cached = [&](ICache* cache) {
        std::uint32_t offset = 0;
        return cache->Find(key, keyLength, &offset) == 1;
    };
    bool told = false;
    m_listener.OnChange([&](const DevChange& change) {
        told = true;
        EXPECT_EQ(change.slotId, 1u);
        EXPECT_FALSE(
            CPKCSObjectChangeEventShareMemory::GetInstance()->HasChangeEvent(serial.c_str()));
        // Pre-set to 5 so that a Get which leaves state unwritten fails the check.
        std::uint32_t state = 5;
        EXPECT_EQ(preference->Get(key, keyLength, 0x3F01, nullptr, &state), QXR_OK);
        EXPECT_EQ(state, 0u);
        EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotIDUsed(1), 0u);
        // While the listeners are being told, the cache records are still present; they are
        // cleared only after.
        for (ICache* cache : records) EXPECT_TRUE(cached(cache));
        // No event is queued yet while the listeners run.
        EXPECT_EQ(Poll().result, QXR_FAILED);
    });
    Unplug(kPathA);
    ASSERT_EQ(Change(), 1);
    EXPECT_TRUE(told);
    for (ICache* cache : records) EXPECT_FALSE(cached(cache));
    EXPECT_EQ(readFile(), QXR_OK);
    // With the records gone the copy no longer serves, so the device is read again.
    EXPECT_EQ(cardReads, 2);
    EXPECT_EQ(Poll().kind, SLOT_EVENT_REMOVAL);
}

TEST_F(MonitorDevTest, AnEventSixSecondsOldIsDropped) {
    const struct {
        const char* path;
        std::uint8_t serialByte;
        std::int64_t age;
        QXR expected;
    } cases[] = {
        {kPathB, 0x0B, 5, QXR_OK},
        {kPathC, 0x0C, 6, QXR_FAILED},
    };
    // Each row plugs a key at now and polls age seconds later; now moves on by 100, so the second
    // row plugs at 1'800'000'100 and polls at 1'800'000'106.
    std::int64_t now = 1'800'000'000;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.age);
        m_time.SetSeconds(now);
        ASSERT_NO_FATAL_FAILURE(Plug(row.path, row.serialByte, "Key"));
        ASSERT_EQ(Change(), 1);
        m_time.SetSeconds(now + row.age);
        // At 5 seconds old the event is still handed out, at 6 it is dropped; the first row's poll
        // consumed its own event, so the second row sees only C's.
        EXPECT_EQ(Poll().result, row.expected);
        now += 100;
    }
}

TEST_F(MonitorDevTest, ABlockingWaitIsWokenByAnArrival) {
    CBlockingWait waiter(&m_monitor);
    ASSERT_TRUE(WaitersAre(1));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_EQ(Change(), 1);
    const SlotEventCall& event = waiter.Result();
    EXPECT_EQ(event.result, QXR_OK);
    EXPECT_STREQ(event.name, kPathB);
    EXPECT_EQ(event.slotId, 2u);
    EXPECT_EQ(event.kind, SLOT_EVENT_ARRIVAL);
    // Delivered straight to the waiter, without the 2000 pause a queued event got in the first
    // test.
    EXPECT_THAT(m_time.Sleeps(), IsEmpty());
}

TEST_F(MonitorDevTest, UninitCancelsTheWaitStopsTheMonitorAndForgetsTheListeners) {
    CBlockingWait waiter(&m_monitor);
    ASSERT_TRUE(WaitersAre(1));
    EXPECT_EQ(m_monitor.Uninit(), QXR_OK);
    EXPECT_EQ(waiter.Result().result, QXR_WAIT_CANCELLED);
    // A cancelled wait writes no slot id.
    EXPECT_EQ(waiter.call.slotId, kNotWritten);
    EXPECT_EQ(m_changeMonitor.Stops(), 1);
    EXPECT_EQ(Poll().result, QXR_FAILED);

    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    // OnDevChange still reports the change after Uninit, but no listener is told.
    EXPECT_EQ(Change(), 1);
    EXPECT_THAT(m_listener.Changes(), IsEmpty());
    EXPECT_EQ(m_monitor.Uninit(), QXR_OK);
    EXPECT_EQ(m_monitor.Init(), QXR_OK);
    EXPECT_EQ(m_monitor.Init(), QXR_ALREADY_INITIALIZED);
    // One Init comes from SetUp and one from the call above; the refused Init adds none.
    EXPECT_EQ(m_changeMonitor.Inits(), 2);
}

TEST_F(MonitorDevTest, BadArgumentsAreRefused) {
    char name[8];
    std::uint32_t length = sizeof name;
    std::uint32_t zero = 0;
    std::uint32_t slotId = 0;
    std::uint32_t kind = 0;
    EXPECT_EQ(m_monitor.WaitForSlotEvent(nullptr, &length, &slotId, &kind, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(m_monitor.WaitForSlotEvent(name, nullptr, &slotId, &kind, 0), QXR_INVALID_PARAM);
    // A zero length is refused like a null pointer.
    EXPECT_EQ(m_monitor.WaitForSlotEvent(name, &zero, &slotId, &kind, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(m_monitor.WaitForSlotEvent(name, &length, nullptr, &kind, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(m_monitor.WaitForSlotEvent(name, &length, &slotId, nullptr, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(m_monitor.GetDevList(name, nullptr), QXR_INVALID_PARAM);
}

// The event is consumed either way, whether it was queued already or came to the wait.
TEST_F(MonitorDevTest, ANameBufferOneByteShortLosesTheEvent) {
    // 12 bytes, leaving no room for the terminator the name needs.
    const auto shortLength = static_cast<std::uint32_t>(std::strlen(kPathB));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_EQ(Change(), 1);
    SlotEventCall queued = Poll(shortLength);
    EXPECT_EQ(queued.result, QXR_BUFFER_TOO_SMALL);
    // The needed length, 13, is reported while slotId stays unwritten.
    EXPECT_EQ(queued.length, shortLength + 1);
    EXPECT_EQ(queued.slotId, kNotWritten);
    // The event is gone even though it was not delivered.
    EXPECT_EQ(Poll().result, QXR_FAILED);

    CBlockingWait waiter(&m_monitor, shortLength);
    ASSERT_TRUE(WaitersAre(1));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathC, 0x0C, "Gamma"));
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(waiter.Result().result, QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Poll().result, QXR_FAILED);
}

TEST_F(MonitorDevTest, TheDeviceListIsRefusedToABufferOneByteShort) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    // 12 + 1 + 12 + 1 + 1 = 27 bytes: each path with its terminator, then one more.
    const std::string expected = std::string(kPathA) + '\0' + kPathB + '\0' + '\0';
    std::uint32_t size = 0;
    ASSERT_EQ(m_monitor.GetDevList(nullptr, &size), QXR_OK);
    EXPECT_EQ(size, expected.size());

    char paths[64];
    size = static_cast<std::uint32_t>(expected.size() - 1);
    EXPECT_EQ(m_monitor.GetDevList(paths, &size), QXR_BUFFER_TOO_SMALL);
    // On refusal, size stays 26; the needed 27 is not written back.
    EXPECT_EQ(size, expected.size() - 1);
    size = sizeof paths;
    ASSERT_EQ(m_monitor.GetDevList(paths, &size), QXR_OK);
    EXPECT_EQ(std::string(paths, size), expected);

    m_bEnumerationFails = true;
    // A failed enumeration fails the list even with a buffer that is large enough.
    EXPECT_EQ(m_monitor.GetDevList(paths, &size), QXR_FAILED);
}

// Each caller has outputs of its own; events go to the callers in the order they came.
TEST_F(MonitorDevTest, WaitersGetOneEventEachOldestFirst) {
    CBlockingWait first(&m_monitor);
    // Waiting until the first caller is counted before starting the second fixes which one is
    // oldest.
    ASSERT_TRUE(WaitersAre(1));
    CBlockingWait second(&m_monitor);
    ASSERT_TRUE(WaitersAre(2));
    SlotEventCall nonBlocking = Poll();
    // A non-blocking call with no queued event fails at once and does not join the waiters, so the
    // count stays 2.
    EXPECT_EQ(nonBlocking.result, QXR_FAILED);
    EXPECT_EQ(m_monitor.WaitingCount(), 2u);

    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(first.Result().result, QXR_OK);
    EXPECT_EQ(first.call.slotId, 2u);
    // second is still waiting; the first event did not reach it.
    ASSERT_TRUE(WaitersAre(1));
    EXPECT_EQ(second.call.slotId, kNotWritten);
    EXPECT_EQ(nonBlocking.slotId, kNotWritten);

    ASSERT_NO_FATAL_FAILURE(Plug(kPathC, 0x0C, "Gamma"));
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(second.Result().result, QXR_OK);
    EXPECT_STREQ(second.call.name, kPathC);
    EXPECT_EQ(second.call.slotId, 3u);
    // first's outputs are untouched by the event that second received.
    EXPECT_STREQ(first.call.name, kPathB);
}

// The monitor gives unformatted keys a slot; the slot list frees it, and another key may
// take it. Pulling the unformatted key must leave that key's slot alone.
TEST_F(MonitorDevTest, PullingAKeyWithoutASlotFreesNoOtherKeysSlot) {
    ASSERT_EQ(m_monitor.AddListener(&m_manager), QXR_OK);
    // std::nullopt plugs an unformatted key, and the monitor still gives it slot 2.
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Blank", kDefaultCustomerId, std::nullopt));
    const std::string blankSerial = SerialOf(kPathB);
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(SlotPath(2), kPathB);

    std::uint32_t slots[8];
    std::uint32_t count = 8;
    // Only A is listed, and afterwards slot 2 no longer holds B.
    ASSERT_EQ(m_manager.GetSlotList(1, 1, slots, &count), QXR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(SlotPath(2), "");

    ASSERT_NO_FATAL_FAILURE(Plug(kPathC, 0x0C, "Gamma"));
    ASSERT_EQ(Change(), 1);
    // C takes the freed slot 2.
    ASSERT_EQ(SlotPath(2), kPathC);
    IToken* token = nullptr;
    const std::uint32_t slotC = 2;
    ASSERT_EQ(m_manager.GetToken(&slotC, TOKEN_KEY_SLOT_ID, &token), QXR_OK);

    Unplug(kPathB);
    ASSERT_EQ(Change(), 1);
    EXPECT_EQ(SlotPath(2), kPathC);
    // B's removal is told with slot 0, since B no longer holds a slot.
    EXPECT_EQ(m_listener.Changes().back(), (DevChange{kPathB, blankSerial, 0, 1}));
    // C's token, which holds slot 2, is not marked removed and stays in use.
    EXPECT_FALSE(static_cast<MockToken*>(token)->Removed());
    EXPECT_EQ(m_manager.IsTokenInUse(token), QXR_OK);
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_OK);
    m_monitor.RemoveListener(&m_manager);
}

// A node name comes back for the next key plugged in: a key pulled and another plugged in
// between two changes are told as two keys, each with its own slot.
TEST_F(MonitorDevTest, AReusedNodeNeitherTakesNorFreesAnotherKeysSlot) {
    // Taken before the path is reused by a key with another serial.
    const std::string serialA = SerialOf(kPathA);
    // Plugging D at A's path with no Change in between replaces A under the same node name.
    ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0D, "Delta"));
    const std::string serialD = SerialOf(kPathA);
    ASSERT_EQ(Change(), 1);
    // D's arrival in the new slot 2 is told before A's removal from slot 1.
    EXPECT_THAT(m_listener.Changes(),
                ElementsAre(DevChange{kPathA, serialD, 2, 0}, DevChange{kPathA, serialA, 1, 1}));
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotIDUsed(1), 0u);
    EXPECT_EQ(SlotSerial(2), serialD);
}
