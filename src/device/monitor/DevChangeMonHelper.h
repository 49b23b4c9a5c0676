// Watches for keys coming and going and tells one listener, on a thread of its own: hidraw
// nodes of the HID device folder, mounts (SD drives) and smart-card readers. The notices are
// debounced (DevChangeDebounce.h) under a cross-process mutex, so that the processes take
// turns in re-enumerating the keys.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/CallerCpuThread.h"
#include "platform/NamedObjects.h"
#include "platform/StatusCode.h"

class CMonitorEventLoop;
class IDeviceEventSource;
class IMonitorClock;
struct DeviceNotification;

inline constexpr char kDevMonMutexName[] = "QXEC2C7B2ED3-AB0C-456a-B637-AA52B586DB29-DEV_MON_MUTEX";
inline constexpr std::uint32_t kMaxDeviceNotifications = 6;

// What a monitor runs on: by default the system's clock and every kind of watch.
struct DevChangeMonSetup {
    IMonitorClock* clock = nullptr;
    bool watchMountTable = true;
    bool watchSmartCardReaders = true;
};

class CDevChangeMonHelper {
public:
    // Called on the monitor thread only.
    class IMonListener {
    public:
        // Once, when monitoring starts.
        virtual void OnMonitorStart() = 0;
        // Re-examine the attached devices; nonzero when the change was handled. The monitor
        // always passes 1, 1.
        virtual int OnDevChange(int arrived, int removed) = 0;

    protected:
        ~IMonListener() = default;
    };

    explicit CDevChangeMonHelper(const DevChangeMonSetup& setup = {});
    virtual ~CDevChangeMonHelper();
    CDevChangeMonHelper(const CDevChangeMonHelper&) = delete;
    CDevChangeMonHelper& operator=(const CDevChangeMonHelper&) = delete;

    // Starts the monitor thread. The watches are set before it runs: a change made once Init
    // has returned is noticed, however late the thread first runs. QXR_ALREADY_INITIALIZED
    // when started, QXR_INVALID_PARAM without a listener, QXR_NO_MEMORY when the user's
    // objects have no room for the enumeration mutex, QXR_FAILED when the mutex, the loop or
    // the thread cannot be made otherwise; the monitor then stays stopped.
    QXR Init(IMonListener* listener, const char* windowName);
    // Wakes the thread and waits for it to end; it gives back what it held. Answers 0, or
    // QXR_FAILED when called by the listener on the monitor thread, which cannot wait for
    // itself. In a forked child the thread and what it may hold stay the parent's: the
    // monitor forgets them, and can be started again.
    QXR Stop();
    // Devices here carry no integrity label to lower. Answers 0.
    QXR SetDeviceLowIntegrity(const char* path);

private:
    void _Watch();
    void _Unwatch();
    void _MonitorThread();
    void _WatchSmartCardReaders();
    void _UnregisterNotifications();
    void _Abandon();

    const DevChangeMonSetup m_setup;
    bool m_bStarted = false;
    pid_t m_startedBy = 0;
    IMonListener* m_pListener = nullptr;
    std::string m_strName;
    std::unique_ptr<CNamedMutex> m_pEnumerationMutex;
    std::unique_ptr<CMonitorEventLoop> m_pWindow;
    std::vector<std::unique_ptr<IDeviceEventSource>> m_watches;
    CCallerCpuThread m_thread;
    DeviceNotification* m_pNotifications[kMaxDeviceNotifications] = {};
    std::uint32_t m_dwNotificationCount = 0;
};

// Registers a recipient loop for notices of hidraw nodes of the HID device folder; the
// entries are opaque to their holder. entries null: *count = 1, the entries needed, and 0;
// *count 0: *count = 1 and QXR_BUFFER_TOO_SMALL. Otherwise one entry is made, *count = 1.
// A folder that cannot be watched gives an entry without a watch; that is not an error.
QXR RegisterDeviceNotifications(CMonitorEventLoop* recipient, DeviceNotification** entries,
                                std::uint32_t* count);
// Releases and clears the count entries given; QXR_INVALID_HANDLE without entries.
QXR UnregisterDeviceNotifications(DeviceNotification** entries, std::uint32_t count);
