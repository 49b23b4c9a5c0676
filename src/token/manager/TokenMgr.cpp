#include "token/manager/TokenMgr.h"

#include <utility>

#include "device/Device.h"
#include "platform/InProcessLock.h"
#include "platform/Log.h"
#include "token/manager/LibraryAttach.h"
#include "token/manager/MonitorDev.h"
#include "token/manager/ProductionConfig.h"
#include "token/token/CallKeyHold.h"
#include "token/token/IToken.h"

namespace {

CHandleCounter g_processHandles;

}  // namespace

CHandleCounter& CHandleCounter::Process() { return g_processHandles; }

CTokenMgr::CTokenMgr(CHandleCounter& handles) : m_handles(handles) {}

CTokenMgr::~CTokenMgr() {
    if (!m_dwMonitoring.load()) return;
    if (CMonitorDev* monitor = CMonitorDev::InstanceIfMade()) monitor->RemoveListener(this);
}

// Without the tables shared with the user's other processes, or without room for the device
// monitor's objects or those of the keys it opens, nothing is initialised: a later
// initialisation tries again.
QXR CTokenMgr::Initialize(int startDeviceMonitoring) {
    std::lock_guard lifecycle(m_lifecycleLock);
    if (m_nInitCount.load() == 0) {
        if (QXR status = MapTokenLayerTables()) return status;
        {
            std::lock_guard holder(m_callLockHolderLock);
            m_pCallLock = std::make_shared<CCallLock>();
        }
        if (QXR status = startDeviceMonitoring ? _StartMonitoring() : QXR_OK) {
            std::lock_guard holder(m_callLockHolderLock);
            m_pCallLock.reset();
            return status;
        }
    }
    m_nInitCount.fetch_add(1);
    {
        std::lock_guard lock(m_managerLock);
        m_devices.Lock()->nStamp = -1;
    }
    m_dwInitialized = 1;
    return QXR_OK;
}

// The monitor is stopped before the tokens go: a removal it is telling this manager of
// finishes first.
QXR CTokenMgr::Finalize() {
    std::lock_guard lifecycle(m_lifecycleLock);
    if (m_nInitCount.load() <= 0) return QXR_TOKENMGR_NOT_INITIALIZED;
    if (m_nInitCount.fetch_sub(1) == 1) {
        m_dwInitialized = 0;
        _StopMonitoring();
        std::lock_guard lock(m_managerLock);
        _ReleaseAllTokens();
        std::lock_guard holder(m_callLockHolderLock);
        m_pCallLock.reset();
    }
    return QXR_OK;
}

int CTokenMgr::IsInitialized() { return static_cast<int>(m_dwInitialized.load()); }

QXR CTokenMgr::Destroy() {
    std::lock_guard lock(m_managerLock);
    _ReleaseAllTokens();
    return QXR_OK;
}

int CTokenMgr::IsSupportedDevice(const char* devicePath, int deviceType) {
    if (!devicePath) return 0;
    return IsSupportedDevicePath(devicePath, static_cast<std::uint32_t>(deviceType), false) ? 1 : 0;
}

std::shared_ptr<CCallLock> CTokenMgr::_CallLock() {
    std::lock_guard holder(m_callLockHolderLock);
    return m_pCallLock;
}

QXR CTokenMgr::Lock(std::uint32_t timeoutMs) {
    if (ProductionConfigValue() != 0) return QXR_OK;
    const std::shared_ptr<CCallLock> lock = _CallLock();
    if (!lock) return QXR_INVALID_HANDLE;
    if (!lock->Lock(timeoutMs)) return QXR_FAILED;
    BeginCallKeyHold();
    return QXR_OK;
}

QXR CTokenMgr::Unlock() {
    if (ProductionConfigValue() != 0) return QXR_OK;
    const std::shared_ptr<CCallLock> lock = _CallLock();
    if (!lock) return QXR_INVALID_HANDLE;
    EndCallKeyHold();
    return lock->Unlock() ? QXR_OK : QXR_FAILED;
}

// The held tokens lose the manager's reference; the tokens in use lose their sessions and
// one reference, that of the caller that never gave it back.
void CTokenMgr::_ReleaseAllTokens() {
    std::map<std::uint32_t, IToken*> held;
    std::map<std::uint32_t, IToken*> inUse;
    {
        auto tables = m_tables.Lock();
        held.swap(tables->heldTokens);
        inUse.swap(tables->inUseTokens);
    }
    for (const auto& [slotId, token] : held) _GuardedRelease(token);
    for (const auto& [slotId, token] : inUse) {
        token->CloseAllSessions();
        _GuardedRelease(token);
    }
}

std::int32_t CTokenMgr::_GuardedRelease(IToken* token) {
    try {
        return token->Release();
    } catch (...) {
        QXLOG_CRI("!!!Exception Occurred in CTokenMgr!!! code = 0x%8x", 0u);
        return 0;
    }
}
