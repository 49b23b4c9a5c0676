#include "token/manager/MonitorDev.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/InProcessLock.h"

namespace {

constexpr char kMonitorWindowName[] = "RozoRorodoDlg";

CInProcessMutex g_instanceMutex;
CMonitorDev* g_pInstance = nullptr;
pid_t g_instanceMadeBy = 0;
CMonitorDev* g_pOverride = nullptr;

}  // namespace

// Under the instance mutex. A forked child's copy of its parent's listener counts the
// parent's threads among its waiters and may have its locks held by them: the child leaves
// it untouched and makes its own, which carries on what the copy did.
CMonitorDev* CMonitorDev::_ProcessInstance(bool bMake) {
    if (g_pInstance && g_instanceMadeBy != ::getpid()) {
        CMonitorDev* copy = std::exchange(g_pInstance, nullptr);
        g_pInstance = new (std::nothrow) CMonitorDev();
        g_instanceMadeBy = ::getpid();
        if (g_pInstance) g_pInstance->_CarryOn(*copy);
    }
    if (!g_pInstance && bMake) {
        g_pInstance = new (std::nothrow) CMonitorDev();
        g_instanceMadeBy = ::getpid();
    }
    return g_pInstance;
}

// The copy's listeners are read without its lock, which a thread of the parent's may have
// held: each entry is whole.
void CMonitorDev::_CarryOn(const CMonitorDev& copy) {
    for (std::size_t slot = 0; slot < kMaxListeners; ++slot)
        m_listeners[slot].store(copy.m_listeners[slot].load());
    if (copy.m_bInitialised.load()) Init();
}

CMonitorDev::CMonitorDev(const MonitorDevSetup& setup)
    : m_enumerate(setup.enumerate ? setup.enumerate : HidKeyEnumerator(EnumerateHidKeys)),
      m_pTime(setup.time ? setup.time : SystemMonitorDevTime()),
      m_pOwnMonitor(setup.monitor ? nullptr : MakeSystemDevChangeMonitor()),
      m_pMonitor(setup.monitor ? setup.monitor : m_pOwnMonitor.get()) {}

CMonitorDev::~CMonitorDev() { Uninit(); }

CMonitorDev* CMonitorDev::GetInstance() {
    std::lock_guard lock(g_instanceMutex);
    return g_pOverride ? g_pOverride : _ProcessInstance(true);
}

CMonitorDev* CMonitorDev::InstanceIfMade() {
    std::lock_guard lock(g_instanceMutex);
    return g_pOverride ? g_pOverride : _ProcessInstance(false);
}

// A forked child's copy of its parent's listener is left as it is.
void CMonitorDev::DestroyInstance() {
    CMonitorDev* instance = nullptr;
    {
        std::lock_guard lock(g_instanceMutex);
        if (g_instanceMadeBy == ::getpid()) instance = g_pInstance;
        g_pInstance = nullptr;
    }
    delete instance;
}

CMonitorDev* SetMonitorDevOverride(CMonitorDev* monitor) {
    std::lock_guard lock(g_instanceMutex);
    return std::exchange(g_pOverride, monitor);
}

// A monitor that cannot start leaves the listener initialised: callers then see no
// events, as with a monitor that sees no change. One whose mutex found no room leaves it
// uninitialised, so that a later Init starts it once there is room.
QXR CMonitorDev::Init() {
    if (m_bInitialised.load()) return QXR_ALREADY_INITIALIZED;
    if (m_pMonitor->Init(this, kMonitorWindowName) == QXR_NO_MEMORY) return QXR_NO_MEMORY;
    m_bInitialised = 1;
    return QXR_OK;
}

QXR CMonitorDev::Uninit() {
    if (!m_bInitialised.exchange(0)) return QXR_OK;
    {
        std::unique_lock lock(m_waiterLock);
        for (SlotEventWaiter* waiter : m_waiters) waiter->cancelled = true;
        m_waiterChanged.notify_all();
        m_waiterChanged.wait(lock, [this] { return m_nWaitersInside == 0; });
    }
    m_pMonitor->Stop();
    std::lock_guard lock(m_listenerLock);
    for (std::atomic<IDevChangeListener*>& slot : m_listeners) slot.store(nullptr);
    return QXR_OK;
}

QXR CMonitorDev::AddListener(IDevChangeListener* listener) {
    if (!listener) return QXR_INVALID_PARAM;
    std::lock_guard lock(m_listenerLock);
    for (std::atomic<IDevChangeListener*>& slot : m_listeners) {
        if (slot.load()) continue;
        slot.store(listener);
        return QXR_OK;
    }
    return QXR_NO_MEMORY;
}

void CMonitorDev::RemoveListener(IDevChangeListener* listener) {
    std::lock_guard lock(m_listenerLock);
    for (std::atomic<IDevChangeListener*>& slot : m_listeners)
        if (slot.load() == listener) slot.store(nullptr);
}

// Called with the list lock held. A listener may add or remove listeners from the call:
// one it removed is not called afterwards.
void CMonitorDev::_NotifyListeners(const DeviceRecord& record, int removed) {
    std::lock_guard lock(m_listenerLock);
    std::array<IDevChangeListener*, kMaxListeners> listeners{};
    for (std::size_t slot = 0; slot < kMaxListeners; ++slot)
        listeners[slot] = m_listeners[slot].load();
    const auto* serial = reinterpret_cast<const std::uint8_t*>(record.serial.data());
    const auto listed = [this](IDevChangeListener* listener) {
        return std::any_of(m_listeners.begin(), m_listeners.end(),
                           [listener](const auto& slot) { return slot.load() == listener; });
    };
    for (IDevChangeListener* listener : listeners) {
        if (!listener || !listed(listener)) continue;
        std::string name = record.path;
        listener->NotifyDevChangeEvent(name.data(), static_cast<std::uint32_t>(name.size() + 1),
                                       serial, static_cast<std::uint32_t>(record.serial.size()),
                                       record.slotId, removed);
    }
}
