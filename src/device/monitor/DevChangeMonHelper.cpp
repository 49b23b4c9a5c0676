#include "device/monitor/DevChangeMonHelper.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "device/KnownIdentity.h"
#include "device/monitor/DevChangeDebounce.h"
#include "device/monitor/MonitorEventLoop.h"
#include "platform/Log.h"
#include "platform/NoRoomReason.h"

namespace {

constexpr char kObjectNamePrefix[] = "QXEC2C7B2ED3";
constexpr std::uint32_t kStartDelayMs = 5;

}  // namespace

CDevChangeMonHelper::CDevChangeMonHelper(const DevChangeMonSetup& setup) : m_setup(setup) {}

CDevChangeMonHelper::~CDevChangeMonHelper() { Stop(); }

QXR CDevChangeMonHelper::Init(IMonListener* listener, const char* windowName) {
    if (m_bStarted) return QXR_ALREADY_INITIALIZED;
    if (!listener) return QXR_INVALID_PARAM;
    if (const QXR made = CNamedMutex::Create(kDevMonMutexName, &m_pEnumerationMutex)) {
        QXLOG_ERR("Exit CDevChangeMonHelper::Init. QXCreateMutexAdv EnumDeviceMutex failed%s.",
                  NoRoomReason(made));
        return made == QXR_NO_MEMORY ? made : QXR_FAILED;
    }
    m_pListener = listener;
    char name[256];
    std::snprintf(name, sizeof(name), "%s-F418-4954-%s-%04x", kObjectNamePrefix,
                  windowName ? windowName : "", static_cast<unsigned>(::getpid()));
    m_strName = name;

    m_pWindow =
        std::make_unique<CMonitorEventLoop>(m_setup.clock ? m_setup.clock : SteadyMonitorClock());
    QXR status = m_pWindow->Create();
    if (status != QXR_OK) {
        QXLOG_ERR(
            "CDevChangeMonHelper::MonitorDeviceChangeThread. CreateWindow Failed.ERROR:0x%08x",
            status);
    } else {
        BeginWatchingKeys();
        _Watch();
        status = m_thread.Start([this] { _MonitorThread(); });
        if (status != QXR_OK) EndWatchingKeys();
    }
    if (status != QXR_OK) {
        _Unwatch();
        m_pWindow.reset();
        m_pEnumerationMutex.reset();
        m_pListener = nullptr;
        return QXR_FAILED;
    }
    m_bStarted = true;
    m_startedBy = ::getpid();
    return QXR_OK;
}

QXR CDevChangeMonHelper::Stop() {
    if (!m_bStarted) return QXR_OK;
    if (m_startedBy != ::getpid()) {
        _Abandon();
        return QXR_OK;
    }
    if (m_thread.IsCurrent()) {
        QXLOG_ERR("CDevChangeMonHelper::Stop called on the monitor thread.");
        return QXR_FAILED;
    }
    m_pWindow->Post(MONITOR_CLOSE);
    m_thread.Join();
    _Unwatch();
    m_pWindow.reset();
    m_pEnumerationMutex.reset();
    m_pListener = nullptr;
    m_bStarted = false;
    EndWatchingKeys();
    return QXR_OK;
}

// A forked child's copy of its parent's monitor: the parent's thread may have been inside
// the loop, a watch or the notifications as the process forked, holding their locks, and
// their descriptors are the parent's watches too. They are left as they are, unjoined and
// untouched; what the child's copy leaks is its copy of them.
void CDevChangeMonHelper::_Abandon() {
    m_thread.Abandon();
    for (auto& watch : m_watches) static_cast<void>(watch.release());
    m_watches.clear();
    m_dwNotificationCount = 0;
    static_cast<void>(m_pWindow.release());
    m_pEnumerationMutex.reset();
    m_pListener = nullptr;
    m_bStarted = false;
    EndWatchingKeys();
}

QXR CDevChangeMonHelper::SetDeviceLowIntegrity(const char*) { return QXR_OK; }

// Each watch reads its first state now: a key that comes or goes once Init has returned is
// a change to it, however late the monitor thread first runs.
void CDevChangeMonHelper::_Watch() {
    if (m_setup.watchMountTable) {
        m_watches.push_back(WatchMountTable());
        m_pWindow->AddSource(m_watches.back().get());
    }
    m_dwNotificationCount = kMaxDeviceNotifications;
    RegisterDeviceNotifications(m_pWindow.get(), m_pNotifications, &m_dwNotificationCount);
}

// Once the thread has ended, or before it started.
void CDevChangeMonHelper::_Unwatch() {
    _UnregisterNotifications();
    for (const auto& watch : m_watches) m_pWindow->RemoveSource(watch.get());
    m_watches.clear();
}

void CDevChangeMonHelper::_UnregisterNotifications() {
    if (m_dwNotificationCount == 0) return;
    const std::uint32_t count = m_dwNotificationCount;
    m_dwNotificationCount = 0;
    UnregisterDeviceNotifications(m_pNotifications, count);
}

// The reader watch needs a thread of its own and a word with the PC/SC service: it begins
// when the monitor has started, before the listener is told, so that a monitor stopped at
// once neither starts it nor waits for its end. The listener looks at every key after it,
// so a reader that came before is not missed.
void CDevChangeMonHelper::_WatchSmartCardReaders() {
    if (!m_setup.watchSmartCardReaders) return;
    m_watches.push_back(WatchSmartCardReaders());
    m_pWindow->AddSource(m_watches.back().get());
}

// The thread and its window procedure. The debounce and the mutex it may hold belong to the
// thread: they are made and given back here.
void CDevChangeMonHelper::_MonitorThread() {
    QXLOG_DBG("CDevChangeMonHelper::MonitorDeviceChangeThread. %s", m_strName.c_str());
    m_pWindow->Post(MONITOR_START);

    CDevChangeDebounce debounce(m_pListener, m_pEnumerationMutex.get(), m_pWindow.get());
    for (bool quit = false; !quit;) {
        const MonitorMessage message = m_pWindow->GetMessage(debounce.NextTick());
        switch (message.id) {
            case MONITOR_START:
                m_pWindow->Sleep(kStartDelayMs);
                // A monitor told to close meanwhile has no start to tell of: its closer
                // would wait for the listener's enumeration of the keys.
                if (m_pWindow->IsPosted(MONITOR_CLOSE)) break;
                _WatchSmartCardReaders();
                m_pListener->OnMonitorStart();
                break;
            case MONITOR_DEVICE_CHANGE:
                debounce.OnDeviceChange(message.notice);
                break;
            case MONITOR_TIMER:
                debounce.OnTick();
                break;
            case MONITOR_CLOSE:
                _UnregisterNotifications();
                quit = true;
                break;
        }
    }
    debounce.End();
}
