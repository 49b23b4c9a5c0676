// The library's view of which keys are plugged in: it lists the HID keys the SKF interface
// accepts, names them (ShortDevNameManager.h), turns each change of that list into arrival
// and removal events for one waiting caller, and cleans up after a pulled key: its records
// in the shared caches, and its device objects, which then answer that the device is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/Device.h"
#include "platform/InProcessLock.h"
#include "platform/NSMutex.h"
#include "skf/SKF.h"

// One enumerated key, shared by the device list and the events about it.
struct KeyDevRecord {
    std::string path;
    std::string shortName;  // empty when the key got none
    std::string serial;
    // What the interface calls the key: its short name, else its path.
    const std::string& Name() const { return shortName.empty() ? path : shortName; }
};
using KeyDevList = std::vector<std::shared_ptr<KeyDevRecord>>;

inline constexpr ULONG kDevEventArrived = 1;
inline constexpr ULONG kDevEventRemoved = 2;

// The manager's time: seconds for the events' age and the pace of the waiter's returns,
// and the pause between two looks at the pace. Tests put their own in place.
class IDevEventClock {
public:
    virtual ~IDevEventClock() = default;
    virtual std::int64_t NowSeconds() = 0;
    // Returns after milliseconds, or earlier once wake() holds (checked at least once).
    virtual void Pause(std::uint32_t milliseconds, std::unique_lock<CInProcessMutex>& lock,
                       CInProcessCondition& wake) = 0;
};

class CKeyDevStateManager final : public CDevChangeMonHelper::IMonListener {
public:
    // The process's manager for the length of one call: made on first use, not started;
    // the unload waits until every call has left it. A forked child makes its own at its
    // first use there, and its unload leaves its parent's alone.
    class CUse {
    public:
        CUse();
        ~CUse();
        CUse(const CUse&) = delete;
        CUse& operator=(const CUse&) = delete;
        CKeyDevStateManager* operator->() const { return m_pManager; }

    private:
        CKeyDevStateManager* m_pManager;
    };
    // Library unload: stops the manager, cancels a waiter and lets every caller leave it
    // before it goes.
    static void DestroyInstance();
    // From now on the listing asks keys for their identity only, not for their format.
    static void SwitchFormatCheckOff();

    explicit CKeyDevStateManager(IDevEventClock* clock = nullptr,
                                 const DevChangeMonSetup& monitorSetup = DefaultMonitorSetup());
    ~CKeyDevStateManager();
    CKeyDevStateManager(const CKeyDevStateManager&) = delete;
    CKeyDevStateManager& operator=(const CKeyDevStateManager&) = delete;

    // Library load: the monitor thread and the event. QXR_NO_MEMORY, not started, when the
    // user's objects have no room for the monitor's mutex.
    QXR Init();
    // Not started any more; a waiting caller is cancelled and the monitor stopped.
    void Stop();

    void OnMonitorStart() override;
    int OnDevChange(int arrived, int removed) override;

    ULONG WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
    ULONG CancelWaitForDevEvent();
    ULONG EnumDev(LPSTR szNameList, ULONG* pulSize);
    bool IsDevListReady();
    // A caller is waiting in WaitForDevEvent.
    bool IsWaiting();

    // The HID folder only: the library serves HID keys.
    static DevChangeMonSetup DefaultMonitorSetup();

private:
    struct KeyDevEvent {
        std::shared_ptr<KeyDevRecord> record;
        ULONG type;
        std::int64_t stamp;
    };
    struct KnownKey {
        std::string serial;
        std::uint16_t customerId;
    };

    // QXR_NO_MEMORY when a key could not be opened or named for want of room.
    QXR _EnumDevice(KeyDevList* list);
    // QXR_OK for a key the interface lists; QXR_NO_MEMORY for one that could not be opened
    // for want of room; another code for one it leaves out.
    QXR _CheckDeviceSupportGM(KeyDevRecord* record);
    // The key known at the path, or else the generation a later _KeepKey passes.
    bool _RecallKey(const std::string& path, KnownKey* key, std::uint64_t* generation);
    void _KeepKey(const std::string& path, const KnownKey& key, std::uint64_t generation);
    void _ForgetKeys();
    void _UpdateDevList(const KeyDevList& fresh, int arrived, int removed);
    void _OnDeviceRemoved(const KeyDevRecord& record);
    bool _DeliverEvent(bool bSignal);
    void _EnsureDevList();
    void _Signal();
    void _Pace();

    IDevEventClock* m_pClock;
    std::atomic<bool> m_bStarted{false};
    bool m_bDevListReady = false;

    // The auto-reset event, and the count of callers inside WaitForDevEvent.
    CInProcessMutex m_eventMutex;
    CInProcessCondition m_eventChanged;
    bool m_bSignalled = false;
    std::uint32_t m_dwCallersInside = 0;

    CNSMutexInProcess m_stateLock;  // the delivery record, waiter and cancel flags
    bool m_bDelivered = false;
    ULONG m_ulDeliveredResult = SAR_OK;
    LPSTR m_szWaiterName = nullptr;
    ULONG* m_pulWaiterNameLen = nullptr;
    ULONG* m_pulWaiterEvent = nullptr;
    bool m_bWaiting = false;
    bool m_bCancelled = false;

    CNSMutexInProcess m_queueLock;
    std::deque<KeyDevEvent> m_events;

    CNSMutexInProcess m_listLock;
    KeyDevList m_devices;

    CDevChangeMonHelper m_monitor;
    std::int64_t m_lastReturn = 0;

    // Who the key at each path is, as an open of it read: kept while the monitor runs, and
    // forgotten at every change it reports, when a key may have left its path.
    // A key read before a change and kept after it is not kept: each forgetting starts a
    // new generation.
    CInProcessMutex m_knownLock;
    std::map<std::string, KnownKey> m_knownKeys;
    std::uint64_t m_qwKnownGeneration = 0;
};
