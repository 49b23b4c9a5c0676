// Making a device object: the transport by device type, opening with the device mutex,
// and initialisation from the COS version and compile date.
#include <array>
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "device/DeviceTransports.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

// COS builds from this month on dropped the legacy PIN gates. Year and month are tested
// apart, as deployed keys expect: a build of 2022-03 counts as legacy.
constexpr std::uint32_t kModernCOSYear = 2021;
constexpr std::uint32_t kModernCOSMonth = 6;
constexpr std::uint16_t kLastOldCOSVersion = 0x0204;

std::uint32_t FromBCD(std::uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }

}  // namespace

QXR IDevice::__CreateIDevice(const char* path, std::uint32_t deviceType, std::uint32_t slotId,
                             IDevice** device) {
    if (!device) return QXR_INVALID_PARAM;
    *device = nullptr;
    std::unique_ptr<CDevice> made;
    QXR status = MakeTransportDevice(deviceType, &made);
    if (status != QXR_OK) return status;
    return CDevice::OpenAndInit(std::move(made), path, slotId, device);
}

QXR CDevice::OpenAndInit(std::unique_ptr<CDevice> device, const char* path, std::uint32_t slotId,
                         IDevice** out) {
    if (!device || !out) return QXR_INVALID_PARAM;
    *out = nullptr;
    QXR status = device->Open(path, slotId);
    if (status != QXR_OK) {
        QXLOG_ERR("Open %s failed. rv = 0x%08x", path ? path : "(null)", status);
        return status;
    }
    status = device->Init();
    if (status != QXR_OK) {
        QXLOG_ERR("Init %s failed. rv = 0x%08x", path, status);
        return status;
    }
    *out = device.release();
    return QXR_OK;
}

QXR CDevice::Open(const char* path, std::uint32_t slotId) {
    if (!path || path[0] == '\0' || std::strlen(path) >= kMaxDevicePath) {
        return QXR_INVALID_PARAM;
    }
    if (slotId > QX_MAX_DEV_SUM) {
        QXLOG_ERR("SlotID > QX_MAX_DEV_SUM(%d)", QX_MAX_DEV_SUM);
        return QXR_INVALID_PARAM;
    }
    EnsurePINCache();
    if (!_CreateDeviceMutex(path, &m_pMutex)) QXLOG_WRN("_CreateDeviceMutex failed.");

    QXR status;
    {
        CScopedLock<IDevice> lock(this, kDeviceOpenWaitMs);
        status = __Open(path);
        if (status == QXR_OK) {
            m_devName = path;
            m_dwSlotId = slotId;
            // Without the counter the device works as well; it only asks the key every time.
            m_cardFacts.Open(path);
        }
    }
    if (status != QXR_OK) m_pMutex.reset();
    return status;
}

QXR CDevice::Init() {
    std::uint16_t version = 0;
    QXR status = GetCOSVersion(&version);
    if (status != QXR_OK) QXLOG_WRN("\tGetCOSVersion Failed. rv = 0x%08x", status);
    m_pCommandBuilder = GetCommandBuilderForCOS(version);
    m_bLegacy = true;

    std::uint32_t year = 0;
    std::uint32_t month = 0;
    status = _GetCOSCompileDate(&year, &month);
    if (status != QXR_OK) {
        QXLOG_WRN("\t_GetCOSCompileDate Failed. rv = 0x%08x", status);
    } else if (year >= kModernCOSYear && month >= kModernCOSMonth) {
        m_bLegacy = false;
    }
    m_bNewCOS = version > kLastOldCOSVersion;
    return status;
}

QXR CDevice::_GetCOSCompileDate(std::uint32_t* year, std::uint32_t* month) {
    static constexpr std::uint8_t kGetCompileDate[] = {0x80, 0x32, 0x00, 0x05, 0x00};
    std::array<std::uint8_t, 32> reply{};
    std::uint32_t replyLength = reply.size();
    QXR status = SendAPDU(kGetCompileDate, sizeof(kGetCompileDate), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    if (replyLength < 4) return QXR_INVALID_DATA;
    *year = FromBCD(reply[0]) * 100 + FromBCD(reply[1]);
    *month = FromBCD(reply[2]);
    return QXR_OK;
}

bool CDevice::_CreateDeviceMutex(const char* path, std::unique_ptr<CNamedMutex>* mutex) {
    mutex->reset();
    QXR status = CNamedMutex::Create(DeviceMutexName(path), mutex);
    if (status != QXR_OK) {
        QXLOG_ERR("CDevice::_CreateDeviceMutex QX_Ukey_Mutex_%s failed. LastError:0x%08x", path,
                  status);
        mutex->reset();
        return false;
    }
    return true;
}
