// The device list and the slot list: the keys plugged in and usable, and the slot ids the
// processes of the user agree on for them.
#include <algorithm>
#include <cstring>

#include "device/Device.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "token/manager/MonitorDev.h"
#include "token/manager/SlotInfoShareMemory.h"
#include "token/manager/TokenMgr.h"
#include "token/token/DeviceIdentity.h"
#include "token/token/IToken.h"

namespace {

enum SlotListMode : std::uint32_t {
    SLOT_LIST_FIXED = 0,    // slots 1 to 8, whatever is plugged in
    SLOT_LIST_PRESENT = 1,  // the slots of the keys plugged in
};

enum DevListType : int {
    DEV_LIST_LABEL_AND_SERIAL = 2,
    DEV_LIST_DEVICE_NAMES = 3,
};

enum CapabilityFlag : std::uint32_t {
    CAPABILITY_PKCS11 = 0x01,
    CAPABILITY_CSP = 0x02,
};

// Room for every path the device monitor can list.
constexpr std::uint32_t kDevListBufferSize = QX_MAX_DEV_SUM * kMaxDevicePath + 1;

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

// Without device monitoring nothing tells when keys come and go: the list is rebuilt on
// every call. A key that could not be opened for want of room for its shared objects fails
// the list rather than be left out of it. A key refused otherwise, by the monitor or here
// (its card facts out of reach, say), is looked at again by the next call: no device change
// comes to tell that the refusal passed.
QXR CTokenMgr::__UpdateDevList() {
    CMonitorDev* monitor = CMonitorDev::GetInstance();
    if (!monitor) return QXR_NO_MEMORY;
    auto devices = m_devices.Lock();
    if (m_dwMonitoring.load() && devices->nStamp == monitor->GetEnumStamp()) return QXR_OK;
    devices->records.clear();
    std::vector<char> paths(kDevListBufferSize);
    auto size = static_cast<std::uint32_t>(paths.size());
    std::uint32_t stamp = 0;
    bool refused = false;
    const QXR status = monitor->GetDevList(paths.data(), &size, &stamp, &refused);
    if (status != QXR_OK) return status;
    for (const char* path = paths.data(); *path; path += std::strlen(path) + 1) {
        DeviceRecord record{path};
        const QXR checked = CheckDeviceSupportPKCS11AndCSP(path, &record.pkcs11, &record.csp);
        if (checked == QXR_NO_MEMORY) {
            devices->records.clear();
            return checked;
        }
        if (checked == QXR_OK)
            devices->records.push_back(std::move(record));
        else
            refused = true;
    }
    devices->nStamp = refused ? -1 : stamp;
    return QXR_OK;
}

std::vector<std::string> CTokenMgr::_WantedPaths(std::uint32_t capabilityFlags) {
    std::vector<std::string> wanted;
    const auto devices = m_devices.Read();
    for (const DeviceRecord& record : devices->records) {
        const bool selected = ((capabilityFlags & CAPABILITY_CSP) && record.csp) ||
                              ((capabilityFlags & CAPABILITY_PKCS11) && record.pkcs11);
        if (selected && !Contains(wanted, record.path)) wanted.push_back(record.path);
    }
    return wanted;
}

// One direction per call: keys are added while the table holds fewer than wanted, else
// the slots of keys no longer wanted are freed. The keys added are read before the table is
// locked, which another process may initialise or add to meanwhile.
QXR CTokenMgr::_SyncSlotTable(const std::vector<std::string>& wanted,
                              std::vector<std::uint32_t>* slotIds) {
    CSlotInfoShareMemory* table = CSlotInfoShareMemory::GetInstance();
    if (!table->IsSlotInfosInited() && !table->InitSlotInfos(wanted) &&
        !table->IsSlotInfosInited()) {
        QXLOG_ERR("CSlotInfoShareMemory::GetInstance()->InitSlotInfos failed.");
        return QXR_FAILED;
    }
    std::vector<std::string> tablePaths;
    table->GetDevNames(&tablePaths);
    if (tablePaths.size() < wanted.size()) {
        for (const std::string& path : wanted)
            if (!Contains(tablePaths, path)) table->AddDevice(path.c_str());
    } else {
        CScopedLock lock(table);
        for (const std::string& path : tablePaths) {
            std::uint32_t slotId = 0;
            if (!Contains(wanted, path) &&
                table->FindSlotIDByDevName(path.c_str(), nullptr, &slotId))
                table->FreeSlotID(slotId);
        }
    }
    if (!table->GetSlotIDs(slotIds)) {
        QXLOG_ERR("CSlotInfoShareMemory::GetInstance()->GetSlotIDs failed.");
        return QXR_FAILED;
    }
    return QXR_OK;
}

// The in-use table holds no reference: the callers still give theirs back. The held
// token goes, so that another key given the slot later never gets it.
void CTokenMgr::_ForgetVanishedSlots(const std::vector<std::uint32_t>& slotIds) {
    const auto vanished = [&slotIds](const auto& entry) {
        return std::find(slotIds.begin(), slotIds.end(), entry.first) == slotIds.end();
    };
    std::vector<IToken*> held;
    {
        auto tables = m_tables.Lock();
        std::erase_if(tables->inUseTokens, vanished);
        for (const auto& entry : tables->heldTokens)
            if (vanished(entry)) held.push_back(entry.second);
        std::erase_if(tables->heldTokens, vanished);
    }
    for (IToken* token : held) _GuardedRelease(token);
}

QXR CTokenMgr::__GetSlotList(std::uint32_t* slotIds, std::uint32_t capabilityFlags,
                             std::uint32_t* count, std::uint32_t mode) {
    if (!count) return QXR_INVALID_PARAM;
    std::vector<std::uint32_t> ids;
    if (mode == SLOT_LIST_FIXED) {
        for (std::uint32_t slotId = 1; slotId <= kSlotCount; ++slotId) ids.push_back(slotId);
    } else {
        QXR status = __UpdateDevList();
        if (status != QXR_OK) {
            QXLOG_ERR("IDevice::EnumDevice failed. usrv = 0x%08x", status);
            return status;
        }
        status = _SyncSlotTable(_WantedPaths(capabilityFlags), &ids);
        if (status != QXR_OK) return status;
        _ForgetVanishedSlots(ids);
        m_dwSlotListBuilt = 1;
    }
    const auto needed = static_cast<std::uint32_t>(ids.size());
    if (!slotIds) {
        *count = needed;
        return QXR_OK;
    }
    if (*count < needed) {
        *count = needed;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), slotIds);
    *count = needed;
    return QXR_OK;
}

QXR CTokenMgr::GetSlotList(std::uint32_t capabilityFlags, std::uint32_t mode,
                           std::uint32_t* slotIds, std::uint32_t* count) {
    std::lock_guard lock(m_managerLock);
    const QXR status = __GetSlotList(slotIds, capabilityFlags, count, mode);
    if (status != QXR_OK)
        QXLOG_ERR("CTokenMgr:GetDevList#__GetSlotList failed. usrv=0x%08x", status);
    return status;
}

QXR CTokenMgr::GetSlotStatus(std::uint32_t slotId, int* status) {
    if (!status) return QXR_INVALID_PARAM;
    std::lock_guard lock(m_managerLock);
    if (m_dwSlotListBuilt.exchange(1) == 0) {
        std::uint32_t count = 0;
        __GetSlotList(nullptr, CAPABILITY_PKCS11, &count, SLOT_LIST_PRESENT);
    }
    *status = CSlotInfoShareMemory::GetInstance()->IsSlotIDUsed(slotId) ? 1 : 2;
    return QXR_OK;
}

QXR CTokenMgr::GetDevList(int listType, std::uint32_t capabilityFlags, std::uint32_t, char* entries,
                          std::uint32_t* entryCount) {
    if (listType != DEV_LIST_LABEL_AND_SERIAL && listType != DEV_LIST_DEVICE_NAMES)
        return QXR_INVALID_PARAM;
    if (!entryCount) return QXR_INVALID_PARAM;
    std::lock_guard lock(m_managerLock);
    return _GetDevTextList(listType == DEV_LIST_LABEL_AND_SERIAL, capabilityFlags, entries,
                           entryCount);
}

// The slot table is brought in line first; the list is then read from it, so it holds the
// keys other processes added too.
QXR CTokenMgr::_GetDevTextList(bool labelAndSerial, std::uint32_t capabilityFlags, char* entries,
                               std::uint32_t* entryCount) {
    std::uint32_t needed = 0;
    if (__GetSlotList(nullptr, capabilityFlags, &needed, SLOT_LIST_PRESENT) != QXR_OK) needed = 0;
    if (!entries) {
        *entryCount = needed;
        return QXR_OK;
    }
    if (*entryCount < needed) {
        *entryCount = needed;
        return QXR_BUFFER_TOO_SMALL;
    }
    CSlotInfoShareMemory* table = CSlotInfoShareMemory::GetInstance();
    std::vector<std::string> texts;
    if (!(labelAndSerial ? table->GetLabelSNs(&texts) : table->GetDevNames(&texts)))
        return QXR_FAILED;
    std::uint32_t written = 0;
    for (const std::string& text : texts) {
        if (written == *entryCount) break;
        char* entry = entries + std::size_t{written} * kMaxDevicePath;
        const std::size_t length = std::min<std::size_t>(text.size(), kMaxDevicePath - 1);
        std::memcpy(entry, text.data(), length);
        entry[length] = '\0';
        ++written;
    }
    *entryCount = written;
    return QXR_OK;
}
