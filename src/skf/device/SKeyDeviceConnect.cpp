// Connecting a device object to a key and keeping the key's records in the shared caches
// in step with the card.
#include <cstring>

#include "device/DeviceInterface.h"
#include "platform/ScopedLock.h"
#include "skf/device/SKeyDevice.h"
#include "skf/device/ShortDevNameManager.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

constexpr std::uint32_t kExtendedFilterOption = 0x8F000000;
constexpr std::uint32_t kSerialSize = 33;
constexpr std::uint16_t kSessionKeySlots = 3;
constexpr std::uint8_t kSessionKeyRecord[kSessionKeyEntriesSize] = {};

const std::uint8_t* CacheKey(const std::string& serial) {
    return reinterpret_cast<const std::uint8_t*>(serial.data());
}

}  // namespace

QXR CSKeyDevice::ConnectDev(const char* name) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::ConnectDev", &usrv);
    m_formatInfo = FormatInfo{};
    m_strDevName.clear();
    if (IDevice* previous = m_pIDevice.exchange(nullptr)) previous->Release();

    const std::string path =
        CShortDevNameManager::GetMapped()->GetDevPath(name).value_or(std::string(name));
    std::uint32_t option = m_dwOption;
    if (ProductionConfigValue() != 0) option |= kExtendedFilterOption;

    IDevice* device = nullptr;
    usrv = IDevice::CreateIDevice(path.c_str(), 0, option, &device);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR,
                "IDevice::CreateIDevice failed. shortDevName: %s longDevName: %s, usrv = 0x%08x",
                name, path.c_str(), usrv);
        return usrv;
    }
    m_pIDevice = device;
    if (!CreateSKFDeviceMutex(path.c_str(), &usrv)) {
        SKF_LOG(LOG_ERR, "_CreateDeviceMutexLockDev failed.");
        if (usrv != QXR_NO_MEMORY) usrv = QXR_MUTEX_FAILED;
        return usrv;
    }
    // What the records of the shared caches are kept under is the key's own serial, not
    // what another open took from the card facts.
    char serial[kSerialSize + 1] = {};
    std::uint16_t customerId = 0;
    bool replaced = false;
    usrv = device->ConfirmSerialRecord(&replaced);
    if (usrv == QXR_OK) usrv = device->GetSNAndCustomerID(serial, &customerId);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetSNAndCustomerID Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    SKF_LOG(LOG_DBG, "   ConDev-DevName:%s, SN:%s", name, serial);
    m_strSerialNumber.assign(serial, ::strnlen(serial, kSerialSize));
    if (!CheckCustomerID(customerId)) {
        SKF_LOG(LOG_WRN, "CheckCustomerID return FALSE. Device CustomerID:%d. ExpectCustomerID:%d",
                customerId, ExpectedCustomerID());
        return usrv = QXR_NOT_SUPPORTED;
    }
    _UpdateInitializedFlag();
    usrv = UpdateAllShareMem(false);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "UpdateAllShareMem Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    m_strDevName = path;
    m_nConnectState = kConnected;
    return usrv;
}

bool CSKeyDevice::DisconnectDev() {
    if (!IsConnected()) return false;
    if (IDevice* device = m_pIDevice.exchange(nullptr)) device->Release();
    m_dwOption = 0;
    m_strDevName.clear();
    m_strSerialNumber.clear();
    m_nConnectState = kNotConnected;
    return true;
}

QXR CSKeyDevice::_UpdateInitializedFlag() {
    IDevice* device = m_pIDevice.load();
    if (!device) return QXR_INVALID_HANDLE;
    // A DF the card facts know was answered by the key to a selection: the key is asked
    // only when they know none. A key another process holds past the wait is not taken for
    // one without a file system: the calls that need it answer that it failed.
    std::uint16_t currentDF = 0;
    const bool known = device->GetKnownCurrentDF(&currentDF) == QXR_OK ||
                       device->GetCurrentDFFid(&currentDF) == QXR_OK;
    if (known && currentDF != 0) {
        m_bInitialized = true;
    } else {
        const QXR selected = SelectMF();
        m_bInitialized = selected == QXR_OK || selected == QXR_FAILED;
    }
    return QXR_OK;
}

QXR CSKeyDevice::SelectMF() {
    IDevice* device = m_pIDevice.load();
    if (!device) return QXR_INVALID_HANDLE;
    const QXR usrv = device->SelectFile(FID_MF);
    if (usrv == QXR_OK) {
        CTokenKeyFormat::__RecordMFSelected(m_strSerialNumber.c_str(),
                                            static_cast<std::uint32_t>(m_strSerialNumber.size()));
    }
    return usrv;
}

QXR CSKeyDevice::UpdateAllShareMem(bool bForce) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::UpdateAllShareMem", &usrv);
    if (!m_bInitialized) return usrv;
    usrv = _UpdateFormatInfoShareMem(bForce);
    if (usrv == QXR_OK && !(m_formatInfo.interfaces & API_TYPE_GM)) {
        SKF_LOG(LOG_INF, "Check SupportAPI: API_TYPE_GM is not supported.");
        usrv = QXR_NOT_SUPPORTED;
    }
    if (usrv != QXR_OK) {
        // The key stays connected; the exports that need an initialised key refuse it.
        SKF_LOG(LOG_ERR, "UpdateFormatInfoShareMem Failed. usrv = 0x%08x", usrv);
        m_bInitialized = false;
    }
    usrv = _UpdateDeviceShareMem(bForce);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "UpdateDeviceShareMem Failed. usrv = 0x%08x", usrv);
    } else {
        usrv = _UpdateSessionKeyShareMem(bForce);
    }
    if (usrv != QXR_OK) {
        if (ICache* sessionKeys = SessionKeyCacheIfMade())
            sessionKeys->Remove(CacheKey(m_strSerialNumber),
                                static_cast<std::uint32_t>(m_strSerialNumber.size()));
        SKF_LOG(LOG_ERR, "UpdateSessionKeyShareMem Failed. usrv = 0x%08x", usrv);
        // A key that is not formatted for this library still connects.
        if (usrv == QXR_SW_FILE_NOT_FOUND && !m_bInitialized) usrv = QXR_OK;
    }
    return usrv;
}

// The token layer's refresh reads the card only for a record that is not loaded: a forced
// one marks it so first.
QXR CSKeyDevice::_UpdateDeviceShareMem(bool bForce) {
    const auto length = static_cast<std::uint32_t>(m_strSerialNumber.size());
    QXR made = QXR_OK;
    ICache* devInfo = GetDevInfoCache(&made);
    if (!devInfo) return made == QXR_NO_MEMORY ? made : QXR_FAILED;
    if (bForce) {
        const std::uint32_t notLoaded = 0;
        const QXR usrv =
            devInfo->SetInfo(CacheKey(m_strSerialNumber), length, &notLoaded, QX_CACHE_INFO_VALID);
        if (usrv != QXR_OK) return usrv;
    }
    return CTokenKeyFormat::__UpdateDeviceShareMem(m_pIDevice.load(), m_strSerialNumber.c_str(),
                                                   length);
}

// The token layer's refresh of the record; its QXR_NOT_SUPPORTED only says that the key
// is formatted for neither the PKCS#11 nor the CSP side, which this library does not ask.
QXR CSKeyDevice::_UpdateFormatInfoShareMem(bool bForce) {
    const auto length = static_cast<std::uint32_t>(m_strSerialNumber.size());
    if (bForce) {
        if (ICache* cache = FormatInfoCacheIfMade())
            cache->Remove(CacheKey(m_strSerialNumber), length);
    }
    FormatInfo format{};
    QXR usrv = CTokenKeyFormat::__UpdateFormatShareMem(m_pIDevice.load(), m_strSerialNumber.c_str(),
                                                       length, &format);
    if (usrv == QXR_NOT_SUPPORTED) usrv = QXR_OK;
    if (usrv == QXR_OK && (format.formatted != 1 || format.unformatted != 0))
        usrv = QXR_DEVICE_NOT_FORMATTED;
    if (usrv == QXR_OK) m_formatInfo = format;
    return usrv;
}

// The key's slots are emptied under the hold of the key that records them free, and the
// cache's lock is taken only after the key's.
QXR CSKeyDevice::_UpdateSessionKeyShareMem(bool bForce) {
    QXR made = QXR_OK;
    ICache* cache = GetSessionKeyCache(&made);
    if (!cache) return made == QXR_NO_MEMORY ? made : QXR_FAILED;
    const auto length = static_cast<std::uint32_t>(m_strSerialNumber.size());
    std::uint8_t record[kSessionKeyEntriesSize] = {};
    const auto known = [&] {
        return !bForce && cache->GetInfo(CacheKey(m_strSerialNumber), length, record, 0) == QXR_OK;
    };
    if (known()) return QXR_OK;
    IDevice* device = m_pIDevice.load();
    const CScopedLock<IDevice> held(device, kRecordHoldWaitMs);
    if (held.Status() == QXR_FAILED) return QXR_FAILED;
    if (known()) return QXR_OK;
    const QXR usrv = cache->SetInfo(CacheKey(m_strSerialNumber), length, kSessionKeyRecord, 0);
    if (usrv != QXR_OK) return usrv;
    for (std::uint16_t slot = 0; slot < kSessionKeySlots; ++slot) device->DestroySessionKey(slot);
    return QXR_OK;
}
