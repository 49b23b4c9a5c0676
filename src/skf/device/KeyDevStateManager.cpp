/*
 * Keeps the process-wide list of attached keys that pass the customer and format checks, turns
 * monitor notifications into arrival and removal events, and hands those events to one waiting
 * caller at a time. A per-process singleton is reached through CUse, which counts callers so
 * DestroyInstance can wait for them to leave. On a device change, the remembered keys are
 * forgotten, the HID keys are enumerated and checked, and the new list is compared with the old
 * one by serial; a removed key has its shared caches and device objects cleared. Events wait in a
 * queue until they expire; WaitForDevEvent registers its output buffers, and _DeliverEvent fills
 * them and signals under the state lock. Locks nest in the order list, queue, state, with the
 * event mutex innermost.
 */
#include "skf/device/KeyDevStateManager.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "device/DeviceInterface.h"
#include "platform/InProcessLock.h"
#include "platform/ScopedLock.h"
#include "skf/device/SKeyDevice.h"
#include "skf/device/ShortDevNameManager.h"
#include "skf/frame/KeyObjectManager.h"
#include "skf/frame/SKFLibrary.h"
#include "skf/frame/SKFLog.h"
#include "token/Token.h"

namespace {

// The name passed to the monitor's Init.
constexpr char kMonitorName[] = "QXGM_DLG";
// An event still undelivered this many seconds after its stamp is dropped.
constexpr std::int64_t kEventLifetimeSeconds = 6;
// WaitForDevEvent's returns are spaced by this many seconds, and the spacing is checked every
// kPaceStepMs.
constexpr std::int64_t kReturnSpacingSeconds = 3;
constexpr std::uint32_t kPaceStepMs = 500;
// CancelWaitForDevEvent looks kCancelLooks times, kCancelLookMs apart (about 100 ms in all), for
// the waiter to leave.
constexpr std::uint32_t kCancelLookMs = 50;
constexpr int kCancelLooks = 2;
// OnMonitorStart waits up to a minute for the token manager's lock, and lists the keys without it
// if it does not get the lock.
constexpr std::uint32_t kTokenMgrLockMs = 60000;

// Set only by SwitchFormatCheckOff and never cleared in this file; once set, every later check
// skips the format record.
std::atomic<bool> g_bFormatCheckOff{false};
CInProcessMutex g_instanceMutex;
CKeyDevStateManager* g_pInstance = nullptr;
// The process that made g_pInstance; comparing it with getpid tells an instance copied across fork
// from one made here.
pid_t g_instanceMadeBy = 0;

// The real clock: wall-clock seconds, and a pause that is a timed wait on the manager's condition,
// so a notify cuts it short.
class CSystemDevEventClock final : public IDevEventClock {
public:
    std::int64_t NowSeconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
    void Pause(std::uint32_t milliseconds, std::unique_lock<CInProcessMutex>& lock,
               CInProcessCondition& wake) override {
        wake.wait_for(lock, std::chrono::milliseconds(milliseconds));
    }
};

IDevEventClock* SystemDevEventClock() {
    static CSystemDevEventClock s_clock;
    return &s_clock;
}

using OwnedDevice = std::unique_ptr<IDevice, void (*)(IDevice*)>;

// Opens the key at the path unless it is open already.
QXR OpenOnce(const std::string& path, OwnedDevice* device) {
    // A device opened by an earlier step is reused, so one check opens the key at most once.
    if (*device) return QXR_OK;
    IDevice* opened = nullptr;
    const QXR usrv = IDevice::CreateIDevice(path.c_str(), 0, 0, &opened);
    if (usrv != QXR_OK) {
        // QXR_FACTS_OUT_OF_REACH is logged only as a warning; other failures are logged as errors.
        SKF_LOG(usrv == QXR_FACTS_OUT_OF_REACH ? LOG_WRN : LOG_ERR,
                "CKeyDevStateManager-IDevice::CreateIDevice failed. szDevName:%s, usrv = 0x%08x",
                path.c_str(), usrv);
        return usrv;
    }
    device->reset(opened);
    return QXR_OK;
}

// The cache key is the serial's characters without a terminator, and callers pass serial.size() as
// its length.
const std::uint8_t* CacheKey(const std::string& serial) {
    return reinterpret_cast<const std::uint8_t*>(serial.data());
}

// The key's format record as a process has read it into the cache; false when none is
// loaded there.
bool CachedFormatRecord(const std::string& serial, FormatInfo* format) {
    ICache* cache = FormatInfoCacheIfMade();
    if (!cache) return false;
    CScopedLock lock(cache);
    FormatInfo record{};
    // The record counts only when the cache lock was held, the lookup succeeded and the record
    // carries the loaded marker; a cache that cannot be locked reads as having no record.
    if (!lock.Held() ||
        cache->GetInfo(CacheKey(serial), static_cast<std::uint32_t>(serial.size()), &record, 0) !=
            QXR_OK ||
        record.fillMarker != kFormatRecordLoaded)
        return false;
    *format = record;
    return true;
}

}  // namespace

// A forked child's copy of its parent's manager counts the parent's threads among its
// callers and waiters and may have its locks held by them: the child leaves it untouched
// and makes its own, started as the copy was.
CKeyDevStateManager::CUse::CUse() {
    // The instance pointer is read and replaced under g_instanceMutex, so two threads in a newly
    // forked child make only one new manager.
    std::lock_guard instance(g_instanceMutex);
    if (g_pInstance && g_instanceMadeBy != ::getpid()) {
        const bool bStarted = g_pInstance->m_bStarted.load();
        g_pInstance = new CKeyDevStateManager;
        g_instanceMadeBy = ::getpid();
        // Init runs under g_instanceMutex and before this caller is counted.
        if (bStarted) g_pInstance->Init();
    }
    if (!g_pInstance) {
        g_pInstance = new CKeyDevStateManager;
        g_instanceMadeBy = ::getpid();
    }
    m_pManager = g_pInstance;
    std::lock_guard event(m_pManager->m_eventMutex);
    // The count rises under the event mutex, the same mutex DestroyInstance's wait reads it under,
    // so the wait cannot miss it.
    ++m_pManager->m_dwCallersInside;
}

CKeyDevStateManager::CUse::~CUse() {
    {
        std::lock_guard event(m_pManager->m_eventMutex);
        --m_pManager->m_dwCallersInside;
    }
    // The notify comes after the mutex is released; DestroyInstance may be waiting for the count
    // to reach zero.
    m_pManager->m_eventChanged.notify_all();
}

void CKeyDevStateManager::DestroyInstance() {
    CKeyDevStateManager* manager = nullptr;
    {
        std::lock_guard instance(g_instanceMutex);
        manager = std::exchange(g_pInstance, nullptr);
        // In a forked child the inherited pointer is cleared but not deleted, for the same reason
        // CUse leaves the copy untouched.
        if (g_instanceMadeBy != ::getpid()) manager = nullptr;
    }
    if (!manager) return;
    // Stop comes first so that waiters in WaitForDevEvent and _Pace wake up; only then is the
    // caller count awaited.
    manager->Stop();
    {
        std::unique_lock event(manager->m_eventMutex);
        // From here a new CUse would make a fresh instance, since g_pInstance is already null.
        manager->m_eventChanged.wait(event, [manager] { return manager->m_dwCallersInside == 0; });
    }
    delete manager;
}

void CKeyDevStateManager::SwitchFormatCheckOff() { g_bFormatCheckOff = true; }

DevChangeMonSetup CKeyDevStateManager::DefaultMonitorSetup() {
    DevChangeMonSetup setup;
    // Watching the mount table and the smart-card readers is off; every other field keeps
    // DevChangeMonSetup's default.
    setup.watchMountTable = false;
    setup.watchSmartCardReaders = false;
    return setup;
}

CKeyDevStateManager::CKeyDevStateManager(IDevEventClock* clock,
                                         const DevChangeMonSetup& monitorSetup)
    : m_pClock(clock ? clock : SystemDevEventClock()), m_monitor(monitorSetup) {}

CKeyDevStateManager::~CKeyDevStateManager() { m_monitor.Stop(); }

// A monitor that cannot start leaves the manager started all the same, without events; one
// whose mutex found no room leaves it stopped, to be started by a later Init.
QXR CKeyDevStateManager::Init() {
    if (m_bStarted) return QXR_OK;
    // Keys remembered from before are forgotten and the generation raised, so a check that started
    // earlier cannot store its result.
    _ForgetKeys();
    if (m_monitor.Init(this, kMonitorName) == QXR_NO_MEMORY) return QXR_NO_MEMORY;
    std::lock_guard event(m_eventMutex);
    // The waiter state is reset under the event mutex, and m_bStarted is set last.
    m_bSignalled = false;
    m_bWaiting = false;
    m_bCancelled = false;
    m_bDelivered = false;
    m_lastReturn = 0;
    m_bStarted = true;
    return QXR_OK;
}

void CKeyDevStateManager::Stop() {
    {
        std::lock_guard event(m_eventMutex);
        // A second Stop returns here without notifying or cancelling.
        if (!m_bStarted) return;
        m_bStarted = false;
    }
    // Wakes the wait in WaitForDevEvent and any _Pace, both of which end when m_bStarted is false.
    m_eventChanged.notify_all();
    // The waiter is then marked cancelled, and the monitor is stopped last.
    CancelWaitForDevEvent();
    m_monitor.Stop();
}

bool CKeyDevStateManager::IsDevListReady() {
    CScopedLock list(&m_listLock, INFINITE_WAIT);
    return m_bDevListReady;
}

bool CKeyDevStateManager::IsWaiting() {
    CScopedLock state(&m_stateLock, INFINITE_WAIT);
    return m_bWaiting;
}

void CKeyDevStateManager::OnMonitorStart() {
    ITokenMgr* tokenMgr = SKFTokenMgr();
    // Neither a lock that times out nor a missing token manager stops the listing; only a lock
    // actually held is released.
    const bool bTokenMgrLocked = tokenMgr && tokenMgr->Lock(kTokenMgrLockMs) == QXR_OK;
    _EnsureDevList();
    if (bTokenMgrLocked) tokenMgr->Unlock();
}

int CKeyDevStateManager::OnDevChange(int arrived, int removed) {
    // A change that arrives while the manager is stopped is dropped, and the list stays as it was.
    if (!m_bStarted) return 0;
    _ForgetKeys();
    KeyDevList fresh;
    // A failed enumeration leaves the list and the queue unchanged, so it produces no events.
    if (_EnumDevice(&fresh) == QXR_OK) _UpdateDevList(fresh, arrived, removed);
    return 0;
}

// A key that could not be opened for want of room for its shared objects, or named for want
// of room for the name table, is not left out nor listed by its path: the listing fails.
QXR CKeyDevStateManager::_EnumDevice(KeyDevList* list) {
    // The names come back in fixed-size buffers; each is read up to kMaxDevicePath bytes, so a
    // name with no terminator is cut at that length.
    char names[QX_MAX_DEV_SUM][kMaxDevicePath] = {};
    std::uint32_t count = 0;
    const QXR usrv =
        IDevice::EnumDevice(DEVICE_TYPE_HID, names, &count, ProductionConfigValue() != 0);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "IDevice::EnumDevice failed. usrv = 0x%08x, (DevType:0x%08x)", usrv,
                DEVICE_TYPE_HID);
        return usrv;
    }
    // The short-name table is mapped only when at least one key was found, and only a memory
    // failure there stops the listing.
    if (count > 0 && CShortDevNameManager::GetInstance()->Map() == QXR_NO_MEMORY)
        return QXR_NO_MEMORY;
    KeyDevList found;
    // count is bounded again by the array size, whatever EnumDevice reported.
    for (std::uint32_t i = 0; i < count && i < QX_MAX_DEV_SUM; ++i) {
        auto record = std::make_shared<KeyDevRecord>();
        record->path.assign(names[i], ::strnlen(names[i], kMaxDevicePath));
        m_monitor.SetDeviceLowIntegrity(record->path.c_str());
        const QXR checked = _CheckDeviceSupportGM(record.get());
        if (checked == QXR_NO_MEMORY) return checked;
        // A key that fails for any other reason (wrong customer, not formatted, no GM side,
        // unreadable) is left out of the list.
        if (checked != QXR_OK) continue;
        // A key the name table could not name gets an empty short name, and _UpdateDevList later
        // skips RemoveDevice for it.
        record->shortName = CShortDevNameManager::GetMapped()->AddDevice(record->path).value_or("");
        found.push_back(record);
        SKF_LOG(LOG_DBG, "   ##%d: EnumDev:[%s]", static_cast<int>(found.size() - 1),
                record->Name().c_str());
    }
    *list = std::move(found);
    return QXR_OK;
}

// A key listed before is not opened again while no change came between: who it is was
// read then, and its format record is cached. The key is opened only for what is not known;
// its opening takes who it is from the user's records or the key's card facts when they
// tell. A key another process keeps past the listing's wait is listed as it is known, and
// the calls that need it are told that it is busy.
QXR CKeyDevStateManager::_CheckDeviceSupportGM(KeyDevRecord* record) {
    // The serial stays empty unless the key passes; only the passing branches below set it.
    record->serial.clear();
    OwnedDevice device(nullptr, [](IDevice* d) { d->Release(); });
    KnownKey key{};
    std::uint64_t generation = 0;
    // A remembered entry saves opening the key; the generation read now guards the store below
    // against a change that comes in between.
    if (!_RecallKey(record->path, &key, &generation)) {
        if (QXR opened = OpenOnce(record->path, &device)) return opened;
        char serial[34] = {};
        const QXR usrv = device->GetSNAndCustomerID(serial, &key.customerId);
        if (usrv != QXR_OK) {
            // In the production configuration the failure is not logged.
            if (ProductionConfigValue() == 0) {
                SKF_LOG(LOG_ERR, "CKeyDevStateManager-GetSNAndCustomerID(%s) Failed. usrv = 0x%08x",
                        record->path.c_str(), usrv);
            }
            return usrv;
        }
        // The serial is read up to 33 characters, so the 34th byte of the buffer stays a
        // terminator.
        key.serial.assign(serial, ::strnlen(serial, 33));
        _KeepKey(record->path, key, generation);
    }
    // The customer check runs on remembered and freshly read identities alike.
    if (!CheckCustomerID(key.customerId)) {
        SKF_LOG(LOG_WRN,
                "CKeyDevStateManager-CheckCustomerID return FALSE. Device CustomerID:%d. "
                "ExpectCustomerID:%d",
                key.customerId, ExpectedCustomerID());
        return QXR_NOT_SUPPORTED;
    }
    const std::string& text = key.serial;
    // With the format check off, or in the production configuration, a key whose customer matches
    // is listed without reading its format record.
    if (g_bFormatCheckOff || ProductionConfigValue() != 0) {
        record->serial = text;
        return QXR_OK;
    }
    // The token layer's refresh answers QXR_NOT_SUPPORTED for a key formatted for neither
    // the PKCS#11 nor the CSP side: the record is read all the same.
    FormatInfo format{};
    const auto length = static_cast<std::uint32_t>(text.size());
    // The shared cache is tried first, and the key is opened only when the cache has no loaded
    // record. A cache hit leaves device null, so the refresh below is skipped and the cached
    // record is judged as it is.
    QXR usrv = CachedFormatRecord(text, &format) ? QXR_OK : OpenOnce(record->path, &device);
    if (usrv == QXR_OK && device) {
        usrv = CTokenKeyFormat::__UpdateFormatShareMem(device.get(), text.c_str(), length, &format,
                                                       kListingHoldWaitMs);
        if (usrv == QXR_NOT_SUPPORTED) usrv = QXR_OK;
    }
    if (usrv == QXR_MUTEX_FAILED) {
        SKF_LOG(LOG_WRN, "CheckDeviceSupportGM. %s is kept by another process.",
                record->path.c_str());
        record->serial = text;
        return QXR_OK;
    }
    // A formatted key must report formatted 1 and unformatted 0; any other pair, such as 1 and 1,
    // is QXR_DEVICE_NOT_FORMATTED.
    if (usrv == QXR_OK && (format.formatted != 1 || format.unformatted != 0))
        usrv = QXR_DEVICE_NOT_FORMATTED;
    // The key is listed only when the record's interfaces include the GM side.
    if (usrv == QXR_OK && (format.interfaces & API_TYPE_GM)) {
        record->serial = text;
        return QXR_OK;
    }
    if (usrv == QXR_NO_MEMORY) return usrv;
    if (usrv == QXR_DEVICE_NOT_FORMATTED) {
        SKF_LOG(LOG_ERR, "CheckDeviceSupportGM. Device is not formated. usrv = 0x%08x", usrv);
    } else if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "CheckDeviceSupportGM:__UpdateFormatShareMem failed. usrv = 0x%08x", usrv);
    }
    SKF_LOG(LOG_WRN, "CKeyDevStateManager-CheckDeviceSupportGM return FALSE");
    // A record that was read fine but lacks the GM bit becomes QXR_NOT_SUPPORTED, while a real
    // failure keeps its own status; either way the key is left out.
    return usrv == QXR_OK ? QXR_NOT_SUPPORTED : usrv;
}

bool CKeyDevStateManager::_RecallKey(const std::string& path, KnownKey* key,
                                     std::uint64_t* generation) {
    std::lock_guard known(m_knownLock);
    *generation = m_qwKnownGeneration;
    const auto found = m_knownKeys.find(path);
    // The generation is handed out even on a miss, and a stopped manager never answers from the
    // table, so every key is then read afresh.
    if (!m_bStarted || found == m_knownKeys.end()) return false;
    *key = found->second;
    return true;
}

// Without the monitor no change would make the manager forget.
void CKeyDevStateManager::_KeepKey(const std::string& path, const KnownKey& key,
                                   std::uint64_t generation) {
    std::lock_guard known(m_knownLock);
    // A forget since the recall has raised the generation, so a result read before a device change
    // is not stored over the newer state.
    if (m_bStarted && generation == m_qwKnownGeneration) m_knownKeys[path] = key;
}

void CKeyDevStateManager::_ForgetKeys() {
    std::lock_guard known(m_knownLock);
    m_knownKeys.clear();
    // Raising the generation makes every recall still in flight unable to store its result.
    ++m_qwKnownGeneration;
}

void CKeyDevStateManager::_UpdateDevList(const KeyDevList& fresh, int arrived, int removed) {
    // Keys are matched by serial, not by path, so a key that comes back on a new path is neither
    // an arrival nor a removal.
    const auto in = [](const KeyDevList& list, const KeyDevRecord& record) {
        for (const auto& other : list)
            if (other->serial == record.serial) return true;
        return false;
    };
    bool bQueued = false;
    {
        CScopedLock list(&m_listLock, INFINITE_WAIT);
        std::vector<KeyDevEvent> events;
        // arrived and removed are looked at separately: a change reported only as an arrival never
        // produces removals, and the reverse.
        if (arrived) {
            for (const auto& record : fresh)
                if (!in(m_devices, *record))
                    events.push_back({record, kDevEventArrived, m_pClock->NowSeconds()});
        }
        if (removed) {
            for (const auto& record : m_devices) {
                if (in(fresh, *record)) continue;
                // The key's shared state is cleared before its removal event is queued, so a
                // waiter told of the removal finds the key's caches already gone.
                _OnDeviceRemoved(*record);
                if (!record->shortName.empty())
                    CShortDevNameManager::GetMapped()->RemoveDevice(record->path);
                events.push_back({record, kDevEventRemoved, m_pClock->NowSeconds()});
            }
        }
        // The new list replaces the old one even when only one direction was looked at.
        m_devices = fresh;
        m_bDevListReady = true;
        if (!events.empty()) {
            // The queue lock is taken inside the list lock, and _DeliverEvent takes the state lock
            // inside the queue lock.
            CScopedLock queue(&m_queueLock, INFINITE_WAIT);
            m_events.insert(m_events.end(), events.begin(), events.end());
            bQueued = true;
        }
    }
    // Delivery runs after the list lock is released, and it fills a waiter's buffers only when a
    // caller is waiting.
    if (bQueued) _DeliverEvent(true);
}

void CKeyDevStateManager::_OnDeviceRemoved(const KeyDevRecord& record) {
    const auto length = static_cast<std::uint32_t>(record.serial.size());
    struct Cache {
        ICache* cache;
        const char* text;
    };
    for (const Cache& c :
         {Cache{DevInfoCacheIfMade(), "Remove DeviceInfo from ShareMemory return FALSE."},
          Cache{SessionKeyCacheIfMade(), "Remove SessionKeyInfo from ShareMemory return FALSE."},
          Cache{FormatInfoCacheIfMade(), "Remove FormatInfo from ShareMemory return FALSE."}}) {
        // Each cache that exists loses the key's entry; a failed removal is only logged at info
        // level.
        if (c.cache && !c.cache->Remove(CacheKey(record.serial), length))
            SKF_LOG(LOG_INF, "%s", c.text);
    }
    if (CFileInAppShareMemory::GetInstance()->RemoveFileInApp(record.serial.c_str(), length, 0) !=
        QXR_OK)
        SKF_LOG(LOG_INF, "Remove CacheFileInApp from ShareMemory failed.");
    if (CLargeFileInAppShareMemory::GetInstance()->Invalidate(record.serial.c_str(), length, 0) !=
        QXR_OK)
        SKF_LOG(LOG_INF, "Remove LargeCacheFileInApp from ShareMemory failed.");
    // A call may be running on the key's IDevice on another thread: the object only stops
    // standing for the key, and its IDevice goes with the handle.
    std::vector<CSKeyRef<CSKeyDevice>> devices;
    CKeyObjectManager::GetInstance()->GetDeviceObjectsBySN(record.serial.c_str(), length, &devices);
    for (const auto& device : devices)
        if (device->IsConnected()) device->SetRemoved();
    if (ITokenMgr* tokenMgr = SKFTokenMgr())
        tokenMgr->ClearObjectChangeEvent(record.serial.c_str());
}

bool CKeyDevStateManager::_DeliverEvent(bool bSignal) {
    CScopedLock queue(&m_queueLock, INFINITE_WAIT);
    const std::int64_t now = m_pClock->NowSeconds();
    // Example: an event stamped at 100 is dropped once now reaches 106. This happens before the
    // waiter check, so stale events expire even when no one is waiting.
    while (!m_events.empty() && now - m_events.front().stamp >= kEventLifetimeSeconds)
        m_events.pop_front();
    if (m_events.empty()) return false;
    CScopedLock state(&m_stateLock, INFINITE_WAIT);
    // With no waiter, or a waiter already served, the event stays queued for the next
    // WaitForDevEvent.
    if (!m_bWaiting || m_bDelivered) return false;
    const KeyDevEvent event = m_events.front();
    m_events.pop_front();
    const std::string& name = event.record->Name();
    // The name needs room for its terminator. When the room is too small the result is
    // SAR_BUFFER_TOO_SMALL, the event is still consumed, and the name, length and event type are
    // left unwritten.
    if (*m_pulWaiterNameLen < name.size() + 1) {
        m_ulDeliveredResult = SAR_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(m_szWaiterName, name.c_str(), name.size() + 1);
        *m_pulWaiterNameLen = static_cast<ULONG>(name.size() + 1);
        *m_pulWaiterEvent = event.type;
        m_ulDeliveredResult = SAR_OK;
    }
    m_bDelivered = true;
    // WaitForDevEvent's own first attempt passes false, because it has not started waiting on the
    // condition yet and reads the result directly.
    if (bSignal) _Signal();
    return true;
}

void CKeyDevStateManager::_Signal() {
    {
        std::lock_guard event(m_eventMutex);
        m_bSignalled = true;
    }
    m_eventChanged.notify_all();
}

void CKeyDevStateManager::_EnsureDevList() {
    CScopedLock list(&m_listLock, INFINITE_WAIT);
    // Only the first successful listing fills the list here; later changes arrive through
    // _UpdateDevList.
    if (m_bDevListReady) return;
    KeyDevList fresh;
    if (_EnumDevice(&fresh) != QXR_OK) return;
    m_devices = fresh;
    m_bDevListReady = true;
}

ULONG CKeyDevStateManager::WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    if (!m_bStarted) return SAR_NOTINITIALIZEERR;
    // *pulDevNameLen is the room in szDevName and must be non-zero on entry.
    if (!szDevName || !pulDevNameLen || !pulEvent || *pulDevNameLen == 0)
        return SAR_INVALIDPARAMERR;
    {
        CScopedLock state(&m_stateLock, INFINITE_WAIT);
        // One delivery record: a second waiter is refused.
        if (m_bWaiting) return SAR_FAIL;
        {
            // Stop clears the flag under this lock: a caller either sees it cleared here or
            // is inside before Stop and is woken by it.
            std::lock_guard event(m_eventMutex);
            if (!m_bStarted) return SAR_NOTINITIALIZEERR;
            // A signal left over from an earlier wait is discarded so it cannot end this wait at
            // once.
            m_bSignalled = false;
        }
        m_bCancelled = false;
        m_bWaiting = true;
        m_bDelivered = false;
        // The caller's buffers are held as raw pointers until the cleanup below clears them;
        // _DeliverEvent writes into them under the state lock.
        m_szWaiterName = szDevName;
        m_pulWaiterNameLen = pulDevNameLen;
        m_pulWaiterEvent = pulEvent;
    }
    ULONG ulResult = SAR_FAIL;
    // A queued event is handed out at once; otherwise the list is made ready and the thread sleeps
    // until a signal or a Stop.
    if (!_DeliverEvent(false)) {
        _EnsureDevList();
        bool bStopped = false;
        {
            std::unique_lock event(m_eventMutex);
            // A delivery and a cancel both set m_bSignalled; the flags read under the state lock
            // below tell them apart.
            m_eventChanged.wait(event, [this] { return m_bSignalled || !m_bStarted; });
            m_bSignalled = false;
            bStopped = !m_bStarted;
        }
        CScopedLock state(&m_stateLock, INFINITE_WAIT);
        // A cancel or a stop wins over a delivery that raced with it, and the result stays
        // SAR_FAIL.
        if (m_bCancelled || bStopped) {
            SKF_LOG(LOG_WRN, "CKeyDevStateManager::WaitForDevEvent. Cancelled.");
        } else if (m_bDelivered) {
            ulResult = m_ulDeliveredResult;
        }
    } else {
        ulResult = m_ulDeliveredResult;
    }
    {
        CScopedLock state(&m_stateLock, INFINITE_WAIT);
        m_bWaiting = false;
        m_bDelivered = false;
        m_szWaiterName = nullptr;
        m_pulWaiterNameLen = nullptr;
        m_pulWaiterEvent = nullptr;
    }
    // Every call that got past the checks goes through the pacing, delivered or not, so a caller
    // looping on this cannot return faster than the spacing.
    _Pace();
    return ulResult;
}

// Consecutive returns are at least three seconds apart; a stop ends the pause.
void CKeyDevStateManager::_Pace() {
    std::unique_lock event(m_eventMutex);
    // Example: after a return at 100, a call that finishes at 101 waits until the clock reads 103,
    // checking in 500 ms steps.
    while (m_bStarted && m_pClock->NowSeconds() - m_lastReturn < kReturnSpacingSeconds) {
        m_pClock->Pause(kPaceStepMs, event, m_eventChanged);
    }
    // m_lastReturn is set even when a Stop ended the pause early.
    m_lastReturn = m_pClock->NowSeconds();
}

ULONG CKeyDevStateManager::CancelWaitForDevEvent() {
    {
        CScopedLock state(&m_stateLock, INFINITE_WAIT);
        if (!m_bWaiting) return SAR_OK;
        m_bCancelled = true;
        // _Signal takes the event mutex inside the state lock, the same nesting WaitForDevEvent
        // uses.
        _Signal();
    }
    // The waiter clears m_bWaiting before its pacing; if it has not done so after two looks, the
    // cancel answers SAR_UNKNOWNERR even though m_bCancelled stays set.
    for (int look = 0; look < kCancelLooks; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kCancelLookMs));
        CScopedLock state(&m_stateLock, INFINITE_WAIT);
        if (!m_bWaiting) return SAR_OK;
    }
    return SAR_UNKNOWNERR;
}

ULONG CKeyDevStateManager::EnumDev(LPSTR szNameList, ULONG* pulSize) {
    KeyDevList fresh;
    const QXR usrv = _EnumDevice(&fresh);
    // Only a memory failure is an error; any other listing failure answers success with an empty
    // list of size 1, just the final terminator.
    if (usrv == QXR_NO_MEMORY) return SAR_MEMORYERR;
    if (usrv != QXR_OK) {
        *pulSize = 1;
        if (szNameList) szNameList[0] = '\0';
        return SAR_OK;
    }
    std::vector<std::string> names;
    {
        CShortDevNameManager* table = CShortDevNameManager::GetMapped();
        // The names are read while the short-name table is locked.
        CScopedLock tableLock(table);
        for (const auto& record : fresh) names.push_back(record->Name());
    }
    ULONG needed = 1;
    // Example: names "A1" and "B22" need 3 + 4 + 1 = 8 bytes, that is each name with its
    // terminator plus one final terminator.
    for (const std::string& name : names) needed += static_cast<ULONG>(name.size() + 1);
    if (!szNameList) {
        *pulSize = needed;
    } else if (*pulSize < needed) {
        // When the buffer is too small, *pulSize keeps the caller's value and is not set to the
        // size needed.
        return SAR_BUFFER_TOO_SMALL;
    } else {
        char* out = szNameList;
        for (const std::string& name : names) {
            std::memcpy(out, name.c_str(), name.size() + 1);
            out += name.size() + 1;
        }
        *out = '\0';
        *pulSize = needed;
        SKF_LOG_AT("", 0, LOG_DBG, "CKeyDevStateManager::EnumDev. DevCount:%d. size:%d",
                   static_cast<int>(names.size()), needed);
    }
    // An EnumDev that comes before any other listing seeds the device list, even on a size query;
    // once the list is ready it is left to _UpdateDevList.
    CScopedLock list(&m_listLock, INFINITE_WAIT);
    if (!m_bDevListReady) {
        m_devices = fresh;
        m_bDevListReady = true;
    }
    return SAR_OK;
}
