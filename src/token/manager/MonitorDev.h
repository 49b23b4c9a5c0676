// The token model's listener of the device-change monitor. It keeps the list of the HID
// keys plugged in; on every change it works out which keys came and which left, keeps the
// slot table in step, forgets what was cached about a key that left, tells the registered
// IDevChangeListener objects and queues a slot event for the callers waiting for one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/monitor/DevChangeMonHelper.h"
#include "platform/InProcessLock.h"
#include "platform/StatusCode.h"
#include "token/manager/ITokenMgr.h"

// The time the listener runs on.
class IMonitorDevTime {
public:
    virtual ~IMonitorDevTime() = default;
    // Milliseconds on the clock every process shares: the stamp of an enumeration.
    virtual std::uint32_t TickCount() = 0;
    // Seconds since 1970: the time of a slot event.
    virtual std::int64_t Seconds() = 0;
    virtual void Sleep(std::uint32_t ms) = 0;
};

// The system's clocks and a real sleep.
IMonitorDevTime* SystemMonitorDevTime();

// The monitor that calls the listener on a thread of its own.
class IDevChangeMonitor {
public:
    virtual ~IDevChangeMonitor() = default;
    virtual QXR Init(CDevChangeMonHelper::IMonListener* listener, const char* windowName) = 0;
    // Returns once the monitor thread has ended.
    virtual QXR Stop() = 0;
    virtual QXR SetDeviceLowIntegrity(const char* path) = 0;
};

// A CDevChangeMonHelper.
std::unique_ptr<IDevChangeMonitor> MakeSystemDevChangeMonitor();

// Lists the paths of the attached HID keys, at most QX_MAX_DEV_SUM.
using HidKeyEnumerator = std::function<QXR(std::vector<std::string>* paths)>;

// The device layer's enumeration of HID keys.
QXR EnumerateHidKeys(std::vector<std::string>* paths);

// What a listener runs on; each part left empty is the system's own.
struct MonitorDevSetup {
    HidKeyEnumerator enumerate;            // EnumerateHidKeys
    IMonitorDevTime* time = nullptr;       // SystemMonitorDevTime()
    IDevChangeMonitor* monitor = nullptr;  // a system monitor of the listener's own
};

enum SlotEventKind : std::uint32_t {
    SLOT_EVENT_ARRIVAL = 1,
    SLOT_EVENT_REMOVAL = 2,
};

class CMonitorDev final : public CDevChangeMonHelper::IMonListener {
public:
    explicit CMonitorDev(const MonitorDevSetup& setup = {});
    // Uninit first when still initialised.
    ~CMonitorDev();
    CMonitorDev(const CMonitorDev&) = delete;
    CMonitorDev& operator=(const CMonitorDev&) = delete;

    // The override a test installed, or else the process's listener, made on first use; a
    // forked child makes its own at its first use there.
    static CMonitorDev* GetInstance();
    // The same, without making the process's listener; null when there is none.
    static CMonitorDev* InstanceIfMade();
    // Token-layer detach: deletes the process's listener.
    static void DestroyInstance();

    // Starts the monitor. QXR_ALREADY_INITIALIZED when started; QXR_NO_MEMORY, not
    // initialised, when the user's objects have no room for the monitor's mutex.
    QXR Init();
    // Cancels every waiter and waits until all have left, stops the monitor and forgets
    // the listeners. Answers 0.
    QXR Uninit();

    // Duplicates are kept, and called once per entry; QXR_NO_MEMORY when every entry is
    // taken.
    QXR AddListener(IDevChangeListener* listener);
    // Removes every entry of the listener; once it returns the listener is not being called.
    void RemoveListener(IDevChangeListener* listener);

    // Enumerates the keys now: their paths, each with its terminator, and one more NUL.
    // A null buffer answers the size needed; a smaller *size QXR_BUFFER_TOO_SMALL with
    // nothing written. QXR_FAILED when the enumeration fails, QXR_NO_MEMORY when a key
    // could not be opened for want of room for its shared objects. *enumStamp: the stamp of
    // this enumeration; *leftOut: whether it left out a key it found.
    QXR GetDevList(char* buffer, std::uint32_t* size, std::uint32_t* enumStamp = nullptr,
                   bool* leftOut = nullptr);
    // The stamp of the latest enumeration; two enumerations never share one.
    std::uint32_t GetEnumStamp() const { return m_dwEnumStamp.load(); }

    // The oldest queued slot event, or with block the next one: the key's path into name
    // (*length in/out), its slot id and SlotEventKind. A caller that finds an event queued
    // returns after a pause of 2 s, which lets the key settle. Each caller waits with its
    // own outputs; an event goes to one caller, the one that has waited longest.
    // QXR_FAILED when not initialised or when no event came without block;
    // QXR_WAIT_CANCELLED when Uninit ended the wait; QXR_BUFFER_TOO_SMALL, the event
    // consumed and *length the size needed, when the path does not fit.
    QXR WaitForSlotEvent(char* name, std::uint32_t* length, std::uint32_t* slotId,
                         std::uint32_t* kind, int block);
    // How many callers wait for a slot event now.
    std::size_t WaitingCount();

    void OnMonitorStart() override;
    int OnDevChange(int arrived, int removed) override;

private:
    static CMonitorDev* _ProcessInstance(bool bMake);
    // A listener made in a forked child takes the listeners of its parent's, and starts as
    // that one was started.
    void _CarryOn(const CMonitorDev& copy);

    // A key as the listener knows it.
    struct DeviceRecord {
        std::string path;
        std::string serial;
        std::uint32_t slotId = 0;  // the slot it took or freed; 0 for none
    };
    using DeviceList = std::vector<DeviceRecord>;

    struct SlotEvent {
        std::string path;
        std::uint32_t slotId;
        std::uint32_t kind;
        std::int64_t time;  // seconds
    };

    // The outputs of one caller of WaitForSlotEvent and what it got.
    struct SlotEventWaiter {
        char* name;
        std::uint32_t* length;
        std::uint32_t* slotId;
        std::uint32_t* kind;
        bool delivered = false;
        bool cancelled = false;
        QXR result = QXR_FAILED;
    };

    // Keys.
    // QXR_FAILED when the keys cannot be listed; QXR_NO_MEMORY when one of them could not
    // be opened for want of room. *leftOut (when given): whether a key found was not listed.
    QXR _EnumDevice(DeviceList* list, std::uint32_t* stamp, bool* leftOut = nullptr);
    std::uint32_t _NewEnumStamp();
    // QXR_OK for a key to list, QXR_NO_MEMORY for one that could not be opened for want of
    // room, another code for one not to list.
    QXR _CheckDevice(DeviceRecord* record);
    // Opens the key and asks it who it is.
    static QXR _ReadIdentity(const std::string& path, std::string* serial,
                             std::uint16_t* customerId);
    bool _UpdateSlotTable(DeviceList* list);
    // Under the slot table's mutex: the key's slot, given it when it has none; 0 when it
    // gets none.
    static std::uint32_t _FindOrAddSlot(const DeviceRecord& record);
    void _SeedDeviceList(const DeviceList* enumerated);
    static const DeviceRecord* _Find(const DeviceList& list, const DeviceRecord& record);

    // Changes.
    void _OnArrival(DeviceRecord* record);
    void _OnRemoval(DeviceRecord* record);
    void _NotifyListeners(const DeviceRecord& record, int removed);
    static void _PurgeCaches(const std::string& serial);

    // Slot events.
    void _QueueEvent(const DeviceRecord& record, std::uint32_t kind);
    bool _Dispatch(bool signal);
    static void _Deliver(const SlotEvent& event, SlotEventWaiter* waiter);
    void _Leave(SlotEventWaiter* waiter);

    HidKeyEnumerator m_enumerate;
    IMonitorDevTime* m_pTime;
    std::unique_ptr<IDevChangeMonitor> m_pOwnMonitor;
    IDevChangeMonitor* m_pMonitor;

    std::atomic<int> m_bInitialised{0};
    std::atomic<int> m_bListSeeded{0};
    // The first device-list query of this listener brings the slot table in line.
    std::atomic<bool> m_bFirstDevList{true};
    std::atomic<std::uint32_t> m_dwEnumStamp{0};

    // Taken in this order: list lock, then the slot table's mutex, the listener lock or
    // the queue lock (one at a time); queue lock, then waiter lock.
    CInProcessRecursiveMutex m_listLock;
    DeviceList m_devices;
    CInProcessRecursiveMutex m_listenerLock;
    // Written under the listener lock one slot at a time, so that a forked child's copy,
    // read without it, holds each listener whole or not at all.
    static constexpr std::size_t kMaxListeners = 16;
    std::array<std::atomic<IDevChangeListener*>, kMaxListeners> m_listeners{};
    CInProcessMutex m_queueLock;
    std::deque<SlotEvent> m_events;  // oldest first
    CInProcessMutex m_waiterLock;
    CInProcessCondition m_waiterChanged;
    std::deque<SlotEventWaiter*> m_waiters;  // waiting, oldest first
    std::size_t m_nWaitersInside = 0;        // in WaitForSlotEvent, waiting or not
};

// Makes CMonitorDev::GetInstance answer the given listener (null restores the process's
// own); returns the previous override. For tests.
CMonitorDev* SetMonitorDevOverride(CMonitorDev* monitor);
