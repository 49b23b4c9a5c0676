#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SteppedClock.h"
#include "device/monitor/DevChangeMonHelper.h"
#include "device/monitor/MonitorEventLoop.h"
#include "platform/NamedObjects.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kStart = 5000000;

struct Examination {
    std::uint64_t time;
    std::string change;  // "+name", "-name", or "" when nothing changed

    bool operator==(const Examination&) const = default;
};

// Examines the watched folder the way a real listener examines the keys: it compares the
// hidraw nodes there with those of its last look and reports handled when they differ.
// Like the token model's listener, it looks first at the start unless it has looked before.
class CFolderListener : public CDevChangeMonHelper::IMonListener {
public:
    CFolderListener(IMonitorClock* clock, fs::path folder)
        : m_pClock(clock), m_folder(std::move(folder)) {}

    void OnMonitorStart() override {
        starts.push_back(m_pClock->Now());
        if (!m_bLooked) Look();
    }

    void Look() {
        m_nodes = _Nodes();
        m_bLooked = true;
    }

    int OnDevChange(int, int) override {
        const std::set<std::string> nodes = _Nodes();
        std::string change;
        for (const std::string& node : nodes)
            if (!m_nodes.count(node)) change += "+" + node;
        for (const std::string& node : m_nodes)
            if (!nodes.count(node)) change += "-" + node;
        m_nodes = nodes;
        examinations.push_back({m_pClock->Now(), change});
        return change.empty() ? 0 : 1;
    }

    std::vector<std::uint64_t> starts;
    std::vector<Examination> examinations;
    // A node made by the system is usable once its group may use it too.
    bool needsGroupAccess = false;

private:
    std::set<std::string> _Nodes() const {
        std::set<std::string> nodes;
        for (const auto& entry : fs::directory_iterator(m_folder)) {
            const std::string name = entry.path().filename();
            const bool usable = !needsGroupAccess || (entry.status().permissions() &
                                                      fs::perms::group_read) != fs::perms::none;
            if (name.starts_with("hidraw") && usable) nodes.insert(name);
        }
        return nodes;
    }

    IMonitorClock* m_pClock;
    fs::path m_folder;
    bool m_bLooked = false;
    std::set<std::string> m_nodes;
};

// A monitor on a stepped clock that watches a folder of its own for HID nodes, and nothing
// else, so only the test's doings reach it.
class MonitorTest : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("QXK_HID_DEVICE_FOLDER", m_folder.Path().c_str(), 1);
        if (const char* inherited = std::getenv("QXK_NAME_PREFIX")) m_inheritedPrefix = inherited;
        const std::string prefix = m_inheritedPrefix + "mon" + std::to_string(::getpid()) + "_";
        ::setenv("QXK_NAME_PREFIX", prefix.c_str(), 1);
    }

    void TearDown() override {
        m_monitor.Stop();
        CNamedMutex::Remove(kDevMonMutexName);
        ::unsetenv("QXK_HID_DEVICE_FOLDER");
        if (m_inheritedPrefix.empty())
            ::unsetenv("QXK_NAME_PREFIX");
        else
            ::setenv("QXK_NAME_PREFIX", m_inheritedPrefix.c_str(), 1);
    }

    void Start() {
        ASSERT_EQ(m_monitor.Init(&m_listener, "MonitorTest"), QXR_OK);
        ASSERT_TRUE(m_clock.RunUntil(kStart + 5));
        ASSERT_EQ(m_listener.starts, std::vector<std::uint64_t>{kStart + 5});
    }

    void Touch(const std::string& name) { std::ofstream(m_folder.Path() / name).put('\0'); }
    void Remove(const std::string& name) { fs::remove(m_folder.Path() / name); }

    // Whether another thread could take the enumeration mutex now.
    static bool EnumerationMutexFree() {
        return std::async(std::launch::async,
                          [] {
                              std::unique_ptr<CNamedMutex> mutex;
                              if (CNamedMutex::Create(kDevMonMutexName, &mutex) != QXR_OK)
                                  return false;
                              if (mutex->Wait(0) == WaitResult::Timeout) return false;
                              mutex->Release();
                              return true;
                          })
            .get();
    }

    TempFolder m_folder;
    std::string m_inheritedPrefix;
    CSteppedClock m_clock{kStart};
    CFolderListener m_listener{&m_clock, m_folder.Path()};
    CDevChangeMonHelper m_monitor{{&m_clock, false, false}};
};

TEST_F(MonitorTest, NodeAppearingAndDisappearingGivesOneDebouncedArrivalAndOneRemoval) {
    Start();
    Touch("hidraw0");
    Touch("not-a-hid-node");
    ASSERT_TRUE(m_clock.RunUntil(kStart + 304));
    EXPECT_TRUE(m_listener.examinations.empty()) << "the arrival waits for its tick";
    EXPECT_FALSE(EnumerationMutexFree()) << "held for the ticks";

    ASSERT_TRUE(m_clock.RunUntil(kStart + 10000));
    EXPECT_EQ(m_listener.examinations, (std::vector<Examination>{{kStart + 305, "+hidraw0"}}));
    EXPECT_TRUE(EnumerationMutexFree());

    Remove("hidraw0");
    Remove("not-a-hid-node");
    ASSERT_TRUE(m_clock.RunUntil(kStart + 20000));
    EXPECT_EQ(m_listener.examinations,
              (std::vector<Examination>{{kStart + 305, "+hidraw0"}, {kStart + 10000, "-hidraw0"}}))
        << "a removal is examined at once, and handled it starts no ticks";
}

TEST_F(MonitorTest, ANodeMadeAsSoonAsInitReturnsIsExamined) {
    m_listener.Look();  // as the token model's first enumeration does, before the start
    ASSERT_EQ(m_monitor.Init(&m_listener, "MonitorTest"), QXR_OK);
    // The monitor thread has not even slept its start delay: time stands still.
    Touch("hidraw0");
    ASSERT_TRUE(m_clock.RunUntil(kStart + 10000));
    EXPECT_EQ(m_listener.examinations, (std::vector<Examination>{{kStart + 305, "+hidraw0"}}));
}

// A node appears before its permissions are set; the ticks may end before they are.
TEST_F(MonitorTest, ANodeThatBecomesUsableOnlyLaterIsExaminedAgain) {
    m_listener.needsGroupAccess = true;
    Start();
    const fs::path node = m_folder.Path() / "hidraw0";
    Touch("hidraw0");
    fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(m_clock.RunUntil(kStart + 10000));
    ASSERT_FALSE(m_listener.examinations.empty());
    for (const Examination& examination : m_listener.examinations)
        EXPECT_EQ(examination.change, "") << "at " << examination.time;

    const std::size_t before = m_listener.examinations.size();
    fs::permissions(node, fs::perms::group_read | fs::perms::group_write, fs::perm_options::add);
    ASSERT_TRUE(m_clock.RunUntil(kStart + 20000));
    ASSERT_EQ(m_listener.examinations.size(), before + 1);
    EXPECT_EQ(m_listener.examinations.back().change, "+hidraw0");
}

TEST_F(MonitorTest, BurstOfNodesIsExaminedTogether) {
    Start();
    for (int i = 0; i < 20; ++i) Touch("hidraw" + std::to_string(i));
    ASSERT_TRUE(m_clock.RunUntil(kStart + 100));
    Touch("hidraw20");
    ASSERT_TRUE(m_clock.RunUntil(kStart + 10000));
    ASSERT_EQ(m_listener.examinations.size(), 1u);
    EXPECT_EQ(m_listener.examinations[0].time, kStart + 305);
}

// Stop must not wait for time that does not pass here: the stepped clock stands still.
TEST_F(MonitorTest, StopDuringADebounceReturnsAndGivesTheMutexBack) {
    const struct {
        const char* name;
        bool recentNotice;  // the thread then waits a second before its ticks
    } cases[] = {{"during the ticks", false}, {"during the wait after a recent notice", true}};
    // A monitor whose check failed, or whose Stop hangs, is left to its thread with the clock
    // and listener it uses.
    struct Rig {
        CSteppedClock clock{kStart};
        CFolderListener listener;
        CDevChangeMonHelper monitor{{&clock, false, false}};

        explicit Rig(const fs::path& folder) : listener(&clock, folder) {}
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* rig = new Rig(m_folder.Path());
        CSteppedClock& clock = rig->clock;
        ASSERT_EQ(rig->monitor.Init(&rig->listener, "StopTest"), QXR_OK);
        ASSERT_TRUE(clock.RunUntil(kStart + 5));
        Touch("hidraw0");
        if (c.recentNotice) {
            ASSERT_TRUE(clock.RunUntil(kStart + 400));
            ASSERT_EQ(rig->listener.examinations.size(), 1u);
            Remove("hidraw0");  // handled at once
            Touch("hidraw1");
        }
        ASSERT_TRUE(clock.Settle());
        EXPECT_EQ(EnumerationMutexFree(), c.recentNotice);

        std::packaged_task<QXR()> stop([rig] { return rig->monitor.Stop(); });
        std::future<QXR> stopped = stop.get_future();
        std::thread(std::move(stop)).detach();
        if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "Stop waits for the debounce";
            return;
        }
        EXPECT_EQ(stopped.get(), QXR_OK);
        EXPECT_EQ(clock.Now(), kStart + (c.recentNotice ? 400 : 5)) << "no time passed";
        EXPECT_TRUE(EnumerationMutexFree());
        delete rig;
        Remove("hidraw0");
        Remove("hidraw1");
    }
}

TEST_F(MonitorTest, StartsOnceAtATimeAndAgainAfterStop) {
    EXPECT_EQ(m_monitor.Init(nullptr, "MonitorTest"), QXR_INVALID_PARAM);
    EXPECT_EQ(m_monitor.Stop(), QXR_OK) << "not started";
    Start();
    EXPECT_EQ(m_monitor.Init(&m_listener, "MonitorTest"), QXR_ALREADY_INITIALIZED);
    EXPECT_EQ(m_monitor.Stop(), QXR_OK);
    EXPECT_EQ(m_monitor.Stop(), QXR_OK);

    ASSERT_EQ(m_monitor.Init(&m_listener, "MonitorTest"), QXR_OK);
    ASSERT_TRUE(m_clock.RunUntil(kStart + 10));
    EXPECT_EQ(m_listener.starts, (std::vector<std::uint64_t>{kStart + 5, kStart + 10}));
    Touch("hidraw0");
    ASSERT_TRUE(m_clock.RunUntil(kStart + 1000));
    EXPECT_EQ(m_listener.examinations, (std::vector<Examination>{{kStart + 310, "+hidraw0"}}));
}

TEST_F(MonitorTest, DeviceNotificationEntriesAreSizedMadeAndReleased) {
    std::uint32_t count = 6;
    EXPECT_EQ(RegisterDeviceNotifications(nullptr, nullptr, &count), QXR_OK);
    EXPECT_EQ(count, 1u) << "entries needed";
    DeviceNotification* entries[2] = {};
    count = 0;
    EXPECT_EQ(RegisterDeviceNotifications(nullptr, entries, &count), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(RegisterDeviceNotifications(nullptr, entries, nullptr), QXR_INVALID_PARAM);

    // A loop of our own receives the notices of the registration.
    CMonitorEventLoop loop(&m_clock);
    ASSERT_EQ(loop.Create(), QXR_OK);
    count = 2;
    ASSERT_EQ(RegisterDeviceNotifications(&loop, entries, &count), QXR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_NE(entries[0], nullptr);
    Touch("hidraw7");
    const MonitorMessage message = loop.GetMessage(IMonitorClock::kNever);
    EXPECT_EQ(message.id, MONITOR_DEVICE_CHANGE);
    EXPECT_EQ(message.notice, static_cast<std::uint32_t>(DBT_DEVICEARRIVAL));

    EXPECT_EQ(UnregisterDeviceNotifications(nullptr, 1), QXR_INVALID_HANDLE);
    EXPECT_EQ(UnregisterDeviceNotifications(entries, count), QXR_OK);
    EXPECT_EQ(entries[0], nullptr);
    EXPECT_EQ(UnregisterDeviceNotifications(entries, 2), QXR_OK) << "empty slots are skipped";

    // A folder that cannot be watched still gives an entry.
    ::setenv("QXK_HID_DEVICE_FOLDER", (m_folder.Path() / "missing").c_str(), 1);
    count = 1;
    ASSERT_EQ(RegisterDeviceNotifications(&loop, entries, &count), QXR_OK);
    EXPECT_NE(entries[0], nullptr);
    EXPECT_EQ(UnregisterDeviceNotifications(entries, count), QXR_OK);
}

}  // namespace
