// The keys CMonitorDev knows: the enumeration, the check of each key, and the slot table
// brought in line with them.
#include <cstring>
#include <mutex>

#include "platform/Log.h"
#include "token/manager/MonitorDev.h"
#include "token/manager/SlotInfoShareMemory.h"
#include "token/token/DeviceIdentity.h"
#include "token/token/TokenDevice.h"

// The stamp tells the token manager whether its device list is current: it must change
// with every enumeration, also within one millisecond.
std::uint32_t CMonitorDev::_NewEnumStamp() {
    const std::uint32_t tick = m_pTime->TickCount();
    std::uint32_t previous = m_dwEnumStamp.load();
    std::uint32_t stamp = tick;
    do {
        stamp = tick == previous ? previous + 1 : tick;
    } while (!m_dwEnumStamp.compare_exchange_weak(previous, stamp));
    return stamp;
}

// A key that could not be opened for want of room for its shared objects is not left out:
// the listing fails, since a list without it would say the key is not there.
QXR CMonitorDev::_EnumDevice(DeviceList* list, std::uint32_t* stamp, bool* leftOut) {
    const std::uint32_t enumStamp = _NewEnumStamp();
    if (stamp) *stamp = enumStamp;
    std::vector<std::string> paths;
    if (m_enumerate(&paths) != QXR_OK) {
        QXLOG_ERR("IDevice::EnumDevice failed.(DevType:0x%08x)", DEVICE_TYPE_HID);
        return QXR_FAILED;
    }
    DeviceList found;
    for (std::size_t i = 0; i < paths.size() && i < QX_MAX_DEV_SUM; ++i) {
        DeviceRecord record{paths[i], {}, 0};
        m_pMonitor->SetDeviceLowIntegrity(record.path.c_str());
        const QXR status = _CheckDevice(&record);
        if (status == QXR_NO_MEMORY) return status;
        if (status == QXR_OK) {
            found.push_back(std::move(record));
        } else if (leftOut) {
            *leftOut = true;
        }
    }
    *list = std::move(found);
    return QXR_OK;
}

// The format of the key is not looked at: keys that are not formatted are listed too. A key
// known without opening it is listed so, which sends it nothing and waits for no holder.
QXR CMonitorDev::_CheckDevice(DeviceRecord* record) {
    std::string serial;
    std::uint16_t customerId = 0;
    if (!RecallKeyAt(record->path, &serial, &customerId)) {
        if (QXR status = _ReadIdentity(record->path, &serial, &customerId)) return status;
    }
    if (!CheckCustomerID(customerId)) {
        QXLOG_WRN(
            "CMonitorDev-CheckCustomerID return FALSE. Device CustomerID:%d. "
            "ExpectCustomerID:%d",
            customerId, ExpectedCustomerID());
        return QXR_FAILED;
    }
    record->serial = std::move(serial);
    record->slotId = 0;
    return QXR_OK;
}

QXR CMonitorDev::_ReadIdentity(const std::string& path, std::string* serial,
                               std::uint16_t* customerId) {
    UniqueDevice device;
    QXR status = OpenTokenDevice(path.c_str(), 0, 0, &device);
    if (status != QXR_OK) {
        QXLOG(status == QXR_FACTS_OUT_OF_REACH ? LOG_WRN : LOG_ERR,
              "CMonitorDev-IDevice::CreateIDevice failed. szDevName:%s, usrv = 0x%08x",
              path.c_str(), status);
        return status;
    }
    char text[kSerialTextSize] = {};
    status = device->GetSNAndCustomerID(text, customerId);
    if (status != QXR_OK) {
        QXLOG_ERR("CMonitorDev-GetSNAndCustomerID(%s) Failed. usrv = 0x%08x", path.c_str(),
                  status);
        return status;
    }
    serial->assign(text, ::strnlen(text, sizeof text - 1));
    return QXR_OK;
}

// A hidraw node may name another key by now: the slot is looked up by path and serial. The
// table is not locked around: adding reads the key.
std::uint32_t CMonitorDev::_FindOrAddSlot(const DeviceRecord& record) {
    CSlotInfoShareMemory* table = CSlotInfoShareMemory::GetInstance();
    std::uint32_t slotId = 0;
    if (table->FindSlotIDByDevName(record.path.c_str(), record.serial.c_str(), &slotId))
        return slotId;
    table->AddDevice(record.path.c_str());
    return table->FindSlotIDByDevName(record.path.c_str(), record.serial.c_str(), &slotId) ? slotId
                                                                                           : 0;
}

bool CMonitorDev::_UpdateSlotTable(DeviceList* list) {
    CSlotInfoShareMemory* table = CSlotInfoShareMemory::GetInstance();
    if (!table->IsSlotInfosInited()) {
        std::vector<std::string> paths;
        for (const DeviceRecord& record : *list) paths.push_back(record.path);
        if (!table->InitSlotInfos(paths) && !table->IsSlotInfosInited()) return false;
    }
    for (DeviceRecord& record : *list) record.slotId = _FindOrAddSlot(record);
    return true;
}

// The list the changes are told against; seeded once, from the given enumeration or
// else from a new one, which a later query makes again when it fails.
void CMonitorDev::_SeedDeviceList(const DeviceList* enumerated) {
    std::lock_guard lock(m_listLock);
    if (m_bListSeeded.load()) return;
    if (enumerated) {
        m_devices = *enumerated;
    } else {
        DeviceList found;
        if (_EnumDevice(&found, nullptr) != QXR_OK) return;
        m_devices = std::move(found);
    }
    m_bListSeeded = 1;
}

const CMonitorDev::DeviceRecord* CMonitorDev::_Find(const DeviceList& list,
                                                    const DeviceRecord& record) {
    for (const DeviceRecord& known : list)
        if (known.serial == record.serial && known.path == record.path) return &known;
    return nullptr;
}

void CMonitorDev::OnMonitorStart() {
    if (!m_bListSeeded.load()) _SeedDeviceList(nullptr);
}

QXR CMonitorDev::GetDevList(char* buffer, std::uint32_t* size, std::uint32_t* enumStamp,
                            bool* leftOut) {
    if (!size) return QXR_INVALID_PARAM;
    // Until the list is seeded, the monitor's thread seeding it at its start waits for this
    // enumeration, or this one for the thread's, rather than opening the keys beside it.
    std::unique_lock seeding(m_listLock, std::defer_lock);
    if (!m_bListSeeded.load()) seeding.lock();
    DeviceList found;
    if (leftOut) *leftOut = false;
    if (QXR status = _EnumDevice(&found, enumStamp, leftOut)) return status;
    std::uint32_t needed = 1;
    for (const DeviceRecord& record : found)
        needed += static_cast<std::uint32_t>(record.path.size() + 1);
    QXR status = QXR_OK;
    if (!buffer) {
        *size = needed;
    } else if (*size < needed) {
        status = QXR_BUFFER_TOO_SMALL;
    } else {
        char* at = buffer;
        for (const DeviceRecord& record : found) {
            std::memcpy(at, record.path.c_str(), record.path.size() + 1);
            at += record.path.size() + 1;
        }
        *at = '\0';
        *size = needed;
    }
    if (m_bFirstDevList.exchange(false)) _UpdateSlotTable(&found);
    if (seeding.owns_lock() && !m_bListSeeded.load()) _SeedDeviceList(&found);
    return status;
}
