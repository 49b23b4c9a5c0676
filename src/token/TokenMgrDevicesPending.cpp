// The device list, the slot list and the device monitor with its events are built with
// their own work. Until then the manager answers as it does when the enumeration of keys
// fails and no monitor runs: mode 0 lists the fixed slots, other slot lists fail, the
// device lists are empty, no slot event comes, and listeners cannot be registered.
#include "platform/Log.h"
#include "token/SlotInfoShareMemory.h"
#include "token/TokenMgr.h"

namespace {

enum SlotListMode : std::uint32_t {
    SLOT_LIST_FIXED = 0,  // slots 1 to 8, whatever is plugged in
};

enum DevListType : int {
    DEV_LIST_LABEL_AND_SERIAL = 2,
    DEV_LIST_DEVICE_NAMES = 3,
};

constexpr std::uint32_t kCapabilityPKCS11 = 0x01;
constexpr std::uint32_t kSlotListModePresent = 1;

}  // namespace

void CTokenMgr::_StartMonitoring() {}

QXR CTokenMgr::__GetSlotList(std::uint32_t* slotIds, std::uint32_t, std::uint32_t* count,
                             std::uint32_t mode) {
    if (!count) return QXR_INVALID_PARAM;
    if (mode == SLOT_LIST_FIXED) {
        if (!slotIds) {
            *count = kSlotCount;
            return QXR_OK;
        }
        if (*count < kSlotCount) {
            *count = kSlotCount;
            return QXR_BUFFER_TOO_SMALL;
        }
        for (std::uint32_t k = 0; k < kSlotCount; ++k) slotIds[k] = k + 1;
        *count = kSlotCount;
        return QXR_OK;
    }
    QXLOG_ERR("IDevice::EnumDevice failed. usrv = 0x%08x", QXR_FAILED);
    return QXR_FAILED;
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
        __GetSlotList(nullptr, kCapabilityPKCS11, &count, kSlotListModePresent);
    }
    *status = CSlotInfoShareMemory::GetInstance()->IsSlotIDUsed(slotId) ? 1 : 2;
    return QXR_OK;
}

QXR CTokenMgr::GetDevList(int listType, std::uint32_t, std::uint32_t, char*,
                          std::uint32_t* entryCount) {
    if (listType != DEV_LIST_LABEL_AND_SERIAL && listType != DEV_LIST_DEVICE_NAMES)
        return QXR_INVALID_PARAM;
    if (!entryCount) return QXR_INVALID_PARAM;
    std::lock_guard lock(m_managerLock);
    *entryCount = 0;
    return QXR_OK;
}

QXR CTokenMgr::AddDevChangeListener(IDevChangeListener*) { return QXR_NOT_IMPLEMENTED; }

QXR CTokenMgr::RemoveDevChangeListener(IDevChangeListener*) { return QXR_NOT_IMPLEMENTED; }

QXR CTokenMgr::RegisterDevNotify(void*, DevNotifyEntry*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CTokenMgr::UnregisterDevNotify(DevNotifyEntry*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CTokenMgr::WaitForSlotEvent(std::uint32_t, std::uint32_t*) { return QXR_FAILED; }
