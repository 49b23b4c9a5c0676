// A program that forks while one of its threads is inside one of the device layer's
// in-process locks, as the device-change monitor's thread is while it lists the keys: the
// child lists the keys and makes the shared file caches at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "device/DeviceInterface.h"
#include "device/DeviceLayer.h"
#include "device/DeviceRecords.h"
#include "device/cache/FileInAppCache.h"
#include "platform/ScopedLock.h"
#include "support/ChildProcess.h"

namespace {

// Only against a hang: a child that has not ended by then has failed.
constexpr auto kHangGuard = std::chrono::seconds(60);

// A thread inside lock until the object goes.
class LockHeldInAThread {
public:
    explicit LockHeldInAThread(CNSMutex* lock)
        : m_thread([this, lock] {
              CScopedLock held(lock, INFINITE_WAIT);
              std::unique_lock state(m_stateLock);
              m_bInside = true;
              m_changed.notify_all();
              m_changed.wait(state, [this] { return m_bLetGo; });
          }) {
        std::unique_lock state(m_stateLock);
        m_changed.wait(state, [this] { return m_bInside; });
    }
    ~LockHeldInAThread() {
        {
            std::lock_guard state(m_stateLock);
            m_bLetGo = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    LockHeldInAThread(const LockHeldInAThread&) = delete;
    LockHeldInAThread& operator=(const LockHeldInAThread&) = delete;

private:
    std::mutex m_stateLock;
    std::condition_variable m_changed;
    bool m_bInside = false;
    bool m_bLetGo = false;
    std::thread m_thread;
};

// The child's uses of each lock: 0 once they answered, whatever they found.
int ListTheKeys() {
    char names[QX_MAX_DEV_SUM][kMaxDevicePath] = {};
    std::uint32_t count = 0;
    IDevice::EnumDevice(DEVICE_TYPE_HID, names, &count, false);
    static_cast<void>(GetPINCache());
    return 0;
}

int MakeTheFileCaches() {
    return CFileInAppShareMemory::GetInstance() && CLargeFileInAppShareMemory::GetInstance() ? 0
                                                                                             : 1;
}

struct LockCase {
    const char* name;
    CNSMutex* (*lock)();
    int (*childsUse)();
};

class DeviceLayerFork : public testing::TestWithParam<LockCase> {
protected:
    void SetUp() override { DeviceLayerAttachDetach(DEVICE_LAYER_ATTACH); }
    void TearDown() override { DeviceLayerAttachDetach(DEVICE_LAYER_DETACH); }
};

}  // namespace

TEST_P(DeviceLayerFork, TheChildUsesTheLockAThreadOfTheParentWasInside) {
    const LockHeldInAThread inside(GetParam().lock());
    const auto childsUse = GetParam().childsUse;
    ChildProcess child([childsUse] { return childsUse(); });
    EXPECT_EQ(child.WaitAtMost(kHangGuard), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, DeviceLayerFork,
    testing::Values(LockCase{"DeviceLayer", DeviceLayerLock, ListTheKeys},
                    LockCase{"CacheFactory", CacheFactoryLock, MakeTheFileCaches}),
    [](const testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });
