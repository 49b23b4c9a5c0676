/*
 * Drives the device-change debounce with a fake clock, a fake cross-process enumeration mutex and
 * a listener that records when it ran. An arrival tries the mutex and schedules ticks every
 * kTickMs (300 ms), while a removal asks the listener at once. OnTick asks again until the
 * listener answers non-zero or the change's tick count runs out, then releases the mutex. Time
 * moves only in sleeps and mutex waits, so the tests step the clock from NextTick and check the
 * exact examination times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "device/monitor/DevChangeDebounce.h"
#include "device/monitor/DeviceEventSource.h"
#include "device/monitor/MonitorClock.h"

namespace {

using Times = std::vector<std::uint64_t>;

constexpr std::uint64_t kStart = 1000000;
constexpr std::uint64_t kNever = IMonitorClock::kNever;

// Time that passes only in sleeps and in waits for the mutex.
class CFakeTime : public IDebounceTime {
public:
    std::uint64_t Now() override { return now; }
    void Sleep(std::uint32_t ms) override {
        sleeps.emplace_back(now, ms);
        now += ms;
    }

    std::uint64_t now = kStart;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sleeps;  // when, how long
};

// The enumeration mutex as the other processes leave it: busy until freeFrom.
class CFakeEnumerationMutex : public CNSMutex {
public:
    explicit CFakeEnumerationMutex(CFakeTime* time) : m_pTime(time) {}

    // If freeFrom lies beyond the timeout, the wait fails after the full timeout and advances the
    // clock by it. Otherwise the clock jumps to freeFrom when that is later, and the mutex is
    // held. For example, with freeFrom at kStart+1000 and now at kStart+300, a 200 ms wait fails
    // and leaves now at kStart+500.
    QXR Lock(std::uint32_t timeoutMs) override {
        waits.emplace_back(m_pTime->now, timeoutMs);
        if (freeFrom > m_pTime->now + timeoutMs) {
            m_pTime->now += timeoutMs;
            return QXR_FAILED;
        }
        m_pTime->now = std::max(m_pTime->now, freeFrom);
        held = true;
        return QXR_OK;
    }
    QXR Unlock() override {
        held = false;
        return QXR_OK;
    }

    std::uint64_t freeFrom = 0;
    bool held = false;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> waits;  // when, how long at most

private:
    CFakeTime* m_pTime;
};

// Answers each re-examination from answers, then with fallback; records when it ran.
class CRecordingListener : public CDevChangeMonHelper::IMonListener {
public:
    explicit CRecordingListener(CFakeTime* time) : m_pTime(time) {}

    void OnMonitorStart() override {}
    // Every case here passes 1 and 1. A non-zero answer marks the change handled, and 0 makes the
    // debounce look again.
    int OnDevChange(int arrived, int removed) override {
        EXPECT_EQ(arrived, 1);
        EXPECT_EQ(removed, 1);
        calls.push_back(m_pTime->now);
        if (answers.empty()) return fallback;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }

    Times calls;
    std::deque<int> answers;
    int fallback = 1;

private:
    CFakeTime* m_pTime;
};

class DebounceTest : public testing::Test {
protected:
    // Lets the ticks run as they fall due, up to a time.
    void RunTicksUntil(std::uint64_t end) {
        // The clock never goes backward, because a failed mutex wait may already have carried it
        // past the tick.
        while (m_debounce.NextTick() <= end) {
            m_time.now = std::max(m_time.now, m_debounce.NextTick());
            m_debounce.OnTick();
        }
        m_time.now = std::max(m_time.now, end);
    }
    void RunAllTicks() { RunTicks(m_debounce, m_time); }

    static void RunTicks(CDevChangeDebounce& debounce, CFakeTime& time) {
        // Runs until nothing is scheduled, so any tick left pending would loop here instead of
        // ending the test.
        while (debounce.NextTick() != kNever) {
            time.now = std::max(time.now, debounce.NextTick());
            debounce.OnTick();
        }
    }

    // Ticks(kStart, 2) gives kStart+300 and kStart+600.
    static Times Ticks(std::uint64_t from, int count) {
        Times times;
        for (int i = 1; i <= count; ++i) times.push_back(from + i * CDevChangeDebounce::kTickMs);
        return times;
    }

    CFakeTime m_time;
    CFakeEnumerationMutex m_mutex{&m_time};
    CRecordingListener m_listener{&m_time};
    CDevChangeDebounce m_debounce{&m_listener, &m_mutex, &m_time};
};

// The free mutex is taken at the notice. The listener's answer of 1 at the first tick ends the
// ticks and releases the mutex.
TEST_F(DebounceTest, ArrivalIsExaminedAtTheFirstTickAndTheMutexGivenBack) {
    m_debounce.OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_TRUE(m_mutex.held);
    EXPECT_EQ(m_debounce.NextTick(), kStart + 300);
    RunAllTicks();
    EXPECT_EQ(m_listener.calls, Ticks(kStart, 1));
    EXPECT_EQ(m_debounce.NextTick(), kNever);
    EXPECT_FALSE(m_mutex.held);
}

TEST_F(DebounceTest, UnhandledChangeIsExaminedAtEveryTickUntilItsCountRunsOut) {
    const struct {
        const char* name;
        std::uint32_t notice;
        Times expected;
    } cases[] = {
        {"arrival: ten ticks", DBT_DEVICEARRIVAL, Ticks(kStart, 10)},
        {"removal: at once, then three ticks",
         DBT_DEVICEREMOVECOMPLETE,
         {kStart, kStart + 300, kStart + 600, kStart + 900}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeTime time;
        CFakeEnumerationMutex mutex(&time);
        CRecordingListener listener(&time);
        // Answering 0 every time runs each change to its full count: ten ticks for an arrival, and
        // one immediate look plus three ticks for a removal.
        listener.fallback = 0;
        CDevChangeDebounce debounce(&listener, &mutex, &time);
        debounce.OnDeviceChange(c.notice);
        RunTicks(debounce, time);
        EXPECT_EQ(listener.calls, c.expected);
        EXPECT_FALSE(mutex.held);
    }
}

TEST_F(DebounceTest, RemovalHandledAtOnceStartsNoTicks) {
    m_debounce.OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(m_listener.calls, Times{kStart});
    EXPECT_EQ(m_debounce.NextTick(), kNever);
    EXPECT_TRUE(m_mutex.waits.empty());
}

TEST_F(DebounceTest, WhileAnotherProcessEnumeratesTheTicksWaitForItsMutex) {
    // Each tick waits up to 200 ms for the mutex.
    const struct {
        const char* name;
        std::uint64_t freeFrom;
        Times expected;
    } cases[] = {
        {"freed during the third tick's wait: examined then, once", kStart + 1000, {kStart + 1000}},
        {"never freed: examined without it at the 20th tick", kNever, {kStart + 6000 + 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeTime time;
        CFakeEnumerationMutex mutex(&time);
        mutex.freeFrom = c.freeFrom;
        CRecordingListener listener(&time);
        CDevChangeDebounce debounce(&listener, &mutex, &time);
        debounce.OnDeviceChange(DBT_DEVICEARRIVAL);
        // The busy mutex was not held by the notice. Freed at +1000, the waits at the +300 and
        // +600 ticks fail and end at +500 and +800, and the +900 wait succeeds at +1000. Never
        // freed, the twentieth tick's wait ends at +6200, where the listener runs without the
        // mutex.
        EXPECT_FALSE(mutex.held);
        RunTicks(debounce, time);
        EXPECT_EQ(listener.calls, c.expected);
        EXPECT_FALSE(mutex.held);
    }
}

TEST_F(DebounceTest, NoticesDuringTheTicksOnlyExtendThem) {
    for (int i = 0; i < 50; ++i) {
        // Fifty notices 2 ms apart, alternating arrivals with another type, fall inside the first
        // tick's 300 ms. They cause no sleep and do not move that tick.
        m_debounce.OnDeviceChange(i % 2 ? 0x0007u : std::uint32_t{DBT_DEVICEARRIVAL});
        m_time.now += 2;
    }
    EXPECT_EQ(m_debounce.NextTick(), kStart + 300) << "the first arrival's ticks go on";
    EXPECT_TRUE(m_time.sleeps.empty());
    RunAllTicks();
    EXPECT_EQ(m_listener.calls, Ticks(kStart, 1)) << "a burst is examined once";

    // A removal the listener does not handle at once is examined again at the ticks under way.
    m_time.now = kStart + 10000;
    // The arrival at +10000 schedules +10300. The removal at +10100 is asked at once and answers
    // 0, is asked again at +10300, and the third answer, 1, at +10600 ends it.
    m_listener.answers = {0, 0, 1};
    m_debounce.OnDeviceChange(DBT_DEVICEARRIVAL);
    m_time.now += 100;
    m_debounce.OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
    RunAllTicks();
    EXPECT_EQ(m_listener.calls,
              (Times{kStart + 300, kStart + 10100, kStart + 10300, kStart + 10600}));
}

TEST_F(DebounceTest, NoticeSoonAfterTheLastTicksWaitsASecondAndTriesTheMutexAtTheTick) {
    m_debounce.OnDeviceChange(DBT_DEVICEARRIVAL);
    RunTicksUntil(kStart + 500);
    ASSERT_EQ(m_listener.calls, Ticks(kStart, 1));

    // Coming 500 ms after the last start, this notice sleeps 1000 ms without the mutex and
    // schedules its tick at +1500 + 300 = +1800, where the 200 ms mutex wait happens.
    m_debounce.OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(m_time.sleeps,
              (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{kStart + 500, 1000}}));
    EXPECT_FALSE(m_mutex.held);
    EXPECT_EQ(m_debounce.NextTick(), kStart + 1800);
    RunAllTicks();
    EXPECT_EQ(m_listener.calls, (Times{kStart + 300, kStart + 1800}));
    EXPECT_EQ(m_mutex.waits.back(), (std::pair<std::uint64_t, std::uint32_t>{kStart + 1800, 200}));

    // Only a notice more than 2 s after the last start goes straight to the mutex.
    m_time.now = kStart + 500 + 2001;
    m_debounce.OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(m_time.sleeps.size(), 1u);
    EXPECT_TRUE(m_mutex.held);
}

TEST_F(DebounceTest, TicksMissedByABusyThreadMakeOne) {
    m_listener.fallback = 0;
    m_debounce.OnDeviceChange(DBT_DEVICEARRIVAL);
    m_time.now = kStart + 300;
    m_debounce.OnTick();
    m_time.now = kStart + 1250;  // the thread was busy for three ticks
    // The tick due at +600 runs at +1250. The next is set to +1200, the last beat not after now,
    // so +900 is dropped and +1200 runs at once, then +1500.
    EXPECT_EQ(m_debounce.NextTick(), kStart + 600);
    m_debounce.OnTick();
    EXPECT_EQ(m_debounce.NextTick(), kStart + 1200) << "due at once, then on the beat";
    m_debounce.OnTick();
    EXPECT_EQ(m_debounce.NextTick(), kStart + 1500);
}

// End releases the held mutex and cancels the ticks before the listener is ever asked.
TEST_F(DebounceTest, EndGivesTheMutexBackDuringTheTicks) {
    m_debounce.OnDeviceChange(DBT_DEVICEARRIVAL);
    ASSERT_TRUE(m_mutex.held);
    m_debounce.End();
    EXPECT_FALSE(m_mutex.held);
    EXPECT_EQ(m_debounce.NextTick(), kNever);
    EXPECT_TRUE(m_listener.calls.empty());
}

}  // namespace
