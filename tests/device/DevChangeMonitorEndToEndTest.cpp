/*
 * Runs the real device-change monitor while virtual keys are served as HID nodes, and checks which
 * nodes it saw come and go through a listener that re-enumerates HID devices at each change. Each
 * test saves blank card states in a temporary folder, starts the monitor and waits for its start
 * callback before serving keys, and stops the monitor inside its block. It then removes by name
 * the mutexes for the monitor and for each node. Tests are skipped where no private namespace is
 * available.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/DeviceMutexName.h"
#include "device/KnownIdentity.h"
#include "platform/NamedObjects.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

constexpr const char* kKeyNode = "/dev/hidraw0";
constexpr const char* kOtherKeyNode = "/dev/hidraw1";
// Every listener wait gives up after this, so a missed change fails the test instead of hanging
// it.
constexpr auto kPatience = std::chrono::seconds(30);

// Keeps the list of HID keys up to date the way the token model's listener does, and
// records every key that came or went.
class CKeyListListener : public CDevChangeMonHelper::IMonListener {
public:
    // Changes are counted from the list present at start, not from an empty one.
    void OnMonitorStart() override {
        std::lock_guard lock(m_mutex);
        m_keys = _Enumerate();
        m_bStarted = true;
        m_changed.notify_all();
    }

    // Enumerates before taking the lock, then records each new node with + and each vanished one
    // with -. It returns 1 only if something changed; the debounce treats 0 as unhandled and looks
    // again at later ticks.
    int OnDevChange(int, int) override {
        const std::set<std::string> keys = _Enumerate();
        std::lock_guard lock(m_mutex);
        const std::size_t before = m_changes.size();
        for (const std::string& key : keys)
            if (!m_keys.count(key)) m_changes.push_back("+" + key);
        for (const std::string& key : m_keys)
            if (!keys.count(key)) m_changes.push_back("-" + key);
        m_keys = keys;
        m_changed.notify_all();
        return m_changes.size() != before ? 1 : 0;
    }

    // Returns false if 30 s pass without OnMonitorStart.
    bool WaitForStart() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [this] { return m_bStarted; });
    }

    bool WaitForChanges(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_changes.size() >= count; });
    }

    std::vector<std::string> Changes() {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }

private:
    // A failed enumeration yields an empty set, which OnDevChange would record as every known key
    // gone. Each fixed-size name becomes a string at its terminator.
    static std::set<std::string> _Enumerate() {
        char names[QX_MAX_DEV_SUM][kMaxDevicePath];
        std::uint32_t count = 0;
        if (IDevice::EnumDevice(DEVICE_TYPE_HID, names, &count, false) != QXR_OK) return {};
        return std::set<std::string>(names, names + count);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bStarted = false;
    std::set<std::string> m_keys;
    std::vector<std::string> m_changes;
};

// The monitor as a library runs it, on the system's clock with every watch, while the
// virtual key is plugged in as /dev/hidraw0 and pulled out again.
TEST(MonitorEndToEnd, ServedKeyAppearingAndDisappearingIsOneArrivalAndOneRemoval) {
    if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
    ::unsetenv("QXK_HID_DEVICE_FOLDER");  // the default: /dev
    ScopedRegistryRoot registry;
    TempFolder folder;
    const std::string stateFile = (folder.Path() / "key.state").string();
    CardSetup setup;
    setup.serial = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string fault;
    // The served key is started from this state file.
    ASSERT_EQ(SaveCardState(*MakeBlankCard(setup, &fault), stateFile), QXR_OK);

    CKeyListListener listener;
    {
        // Scoped so the monitor is stopped and destroyed before the changes are compared.
        CDevChangeMonHelper monitor;
        ASSERT_EQ(monitor.Init(&listener, "EndToEnd"), QXR_OK);
        ASSERT_TRUE(listener.WaitForStart());

        ServedHidKey key;
        ASSERT_TRUE(key.Start(QXK_VIRTUALKEY_PROGRAM, stateFile, kKeyNode, {}, &fault)) << fault;
        EXPECT_TRUE(listener.WaitForChanges(1)) << "the key was not seen arriving";
        key.Stop();
        EXPECT_TRUE(listener.WaitForChanges(2)) << "the key was not seen leaving";
        EXPECT_EQ(monitor.Stop(), QXR_OK);
    }
    EXPECT_EQ(listener.Changes(),
              (std::vector<std::string>{std::string("+") + kKeyNode, std::string("-") + kKeyNode}));
    // Removed by name so a later test starts without them.
    CNamedMutex::Remove(kDevMonMutexName);
    CNamedMutex::Remove(DeviceMutexName(kKeyNode));
}

// Who a key is, read while the monitor runs, stands through the changes it is told of later:
// another key plugged in beside it leaves this user's record of the first.
TEST(MonitorEndToEnd, AKeyKnownBeforeAnotherArrivesIsStillKnownAfter) {
    if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
    ::unsetenv("QXK_HID_DEVICE_FOLDER");  // the default: /dev
    ScopedRegistryRoot registry;
    TempFolder folder;
    std::string states[2];
    for (std::uint8_t n = 0; n < 2; ++n) {
        states[n] = (folder.Path() / ("key" + std::to_string(n) + ".state")).string();
        CardSetup setup;
        // Last serial bytes 8 and 9 make the two cards differ.
        setup.serial = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(8 + n)};
        std::string fault;
        ASSERT_EQ(SaveCardState(*MakeBlankCard(setup, &fault), states[n]), QXR_OK);
    }

    CKeyListListener listener;
    {
        CDevChangeMonHelper monitor;
        ASSERT_EQ(monitor.Init(&listener, "EndToEnd"), QXR_OK);
        ASSERT_TRUE(listener.WaitForStart());
        std::string fault;
        ServedHidKey key;
        ASSERT_TRUE(key.Start(QXK_VIRTUALKEY_PROGRAM, states[0], kKeyNode, {}, &fault)) << fault;
        ASSERT_TRUE(listener.WaitForChanges(1)) << "the key was not seen arriving";
        IDevice* device = nullptr;
        // The serial and customer id are read through the device before the node's identity record
        // is recalled.
        ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
        char serial[kSerialTextSize] = {};
        std::uint16_t customerId = 0;
        EXPECT_EQ(device->GetSNAndCustomerID(serial, &customerId), QXR_OK);
        device->Release();
        KnownIdentity known;
        ASSERT_TRUE(RecallIdentity(kKeyNode, NodeIdentityOf(kKeyNode), &known));

        ServedHidKey other;
        ASSERT_TRUE(other.Start(QXK_VIRTUALKEY_PROGRAM, states[1], kOtherKeyNode, {}, &fault))
            << fault;
        ASSERT_TRUE(listener.WaitForChanges(2)) << "the other key was not seen arriving";
        KnownIdentity after;
        // After the second key's arrival has been handled, the first node's record must keep the
        // same serialRecord.
        EXPECT_TRUE(RecallIdentity(kKeyNode, NodeIdentityOf(kKeyNode), &after));
        EXPECT_EQ(after.serialRecord, known.serialRecord);
        EXPECT_EQ(monitor.Stop(), QXR_OK);
    }
    // Stop ran while both keys were still served, so only the two arrivals are listed.
    EXPECT_EQ(listener.Changes(), (std::vector<std::string>{std::string("+") + kKeyNode,
                                                            std::string("+") + kOtherKeyNode}));
    CNamedMutex::Remove(kDevMonMutexName);
    for (const char* node : {kKeyNode, kOtherKeyNode}) CNamedMutex::Remove(DeviceMutexName(node));
}

}  // namespace
