// A change of the keys plugged in: which keys came and which left, and what follows.
#include "device/cache/FileInAppCache.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "token/manager/MonitorDev.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/SlotInfoShareMemory.h"
#include "token/token/TokenCaches.h"

// A key is the same key while it stays behind the same path: one pulled and plugged in
// again between two enumerations leaves and comes.
int CMonitorDev::OnDevChange(int arrived, int removed) {
    DeviceList found;
    if (_EnumDevice(&found, nullptr) != QXR_OK) return 0;
    bool queued = false;
    {
        std::lock_guard lock(m_listLock);
        if (arrived) {
            for (DeviceRecord& record : found) {
                if (_Find(m_devices, record)) continue;
                _OnArrival(&record);
                queued = true;
            }
        }
        if (removed) {
            for (DeviceRecord& record : m_devices) {
                if (_Find(found, record)) continue;
                _OnRemoval(&record);
                queued = true;
            }
        }
        m_devices = std::move(found);
        m_bListSeeded = 1;
    }
    if (!queued) return 0;
    _Dispatch(true);
    return 1;
}

void CMonitorDev::_OnArrival(DeviceRecord* record) {
    record->slotId = _FindOrAddSlot(*record);
    _NotifyListeners(*record, 0);
    _QueueEvent(*record, SLOT_EVENT_ARRIVAL);
}

// Only the slot the table holds for this key is freed: the slot id the key was given may
// belong to another key by now. Without one the listeners are told slot 0.
void CMonitorDev::_OnRemoval(DeviceRecord* record) {
    const std::string& serial = record->serial;
    CPKCSObjectChangeEventShareMemory::GetInstance()->ClearChangeEvent(serial.c_str());
    if (IInProcessSharedPreference* preference = GetIInProcessSharedPreference(0)) {
        preference->Remove(reinterpret_cast<const std::uint8_t*>(serial.data()),
                           static_cast<std::uint32_t>(serial.size()), 0);
    }
    {
        CSlotInfoShareMemory* table = CSlotInfoShareMemory::GetInstance();
        CScopedLock lock(table);
        std::uint32_t slotId = 0;
        if (table->FindSlotIDByDevName(record->path.c_str(), serial.c_str(), &slotId))
            table->FreeSlotID(slotId);
        record->slotId = slotId;
    }
    _NotifyListeners(*record, 1);
    _PurgeCaches(serial);
    _QueueEvent(*record, SLOT_EVENT_REMOVAL);
}

// Caches this process has not made are passed over.
void CMonitorDev::_PurgeCaches(const std::string& serial) {
    const auto* key = reinterpret_cast<const std::uint8_t*>(serial.data());
    const auto length = static_cast<std::uint32_t>(serial.size());
    const struct {
        ICache* cache;
        const char* refusal;
    } records[] = {
        {SessionKeyCacheIfMade(), "Remove SessionKeyInfo from ShareMemory return FALSE."},
        {FormatInfoCacheIfMade(), "Remove FormatInfo from ShareMemory return FALSE."},
        {DevInfoCacheIfMade(), "Remove DevInfo from ShareMemory return FALSE."},
    };
    for (const auto& record : records) {
        if (record.cache && !record.cache->Remove(key, length)) QXLOG_INF("%s", record.refusal);
    }
    bool filesRemoved = true;
    if (IFileInAppShareMemory* files = CFileInAppShareMemory::InstanceIfMade())
        filesRemoved = files->RemoveFileInApp(serial.c_str(), length, 0) == QXR_OK;
    if (ILargeFileInAppShareMemory* large = CLargeFileInAppShareMemory::InstanceIfMade())
        filesRemoved = large->Invalidate(serial.c_str(), length, 0) == QXR_OK && filesRemoved;
    if (!filesRemoved) QXLOG_INF("Remove CacheFileInApp from ShareMemory failed.");
}
