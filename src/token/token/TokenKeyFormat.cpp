#include "token/token/TokenKeyFormat.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "token/token/AppsBeingMade.h"
#include "token/token/TokenCaches.h"

namespace {

// The MF's records are read in the clear.
constexpr std::uint32_t kReadMode = 1;

const std::uint8_t* CacheKey(const char* serial) {
    return reinterpret_cast<const std::uint8_t*>(serial);
}

QXR StoreCurrentDF(ICache* devInfo, const std::uint8_t* key, std::uint32_t keyLength,
                   std::uint16_t dfId) {
    return devInfo->SetInfo(key, keyLength, &dfId, QX_CACHE_INFO_APPID);
}

constexpr std::uint8_t kUnformattedInterfaces = 7;

// A file read from its start into a record; what the key does not return stays zero.
QXR ReadRecord(IDevice* device, std::uint16_t fileId, void* record, std::uint32_t size) {
    std::uint32_t length = size;
    QXR status =
        device->ReadFile(fileId, 0, static_cast<std::uint8_t*>(record), &length, kReadMode);
    if (status == QXR_OK && length > size) status = QXR_INVALID_DATA;
    return status;
}

// The MF is selected unless the key's last exchange, of any process, left it current.
QXR SelectMF(IDevice* device) {
    std::uint16_t currentDF = 0;
    if (device->GetKnownCurrentDF(&currentDF) == QXR_OK && currentDF == FID_MF) return QXR_OK;
    return device->SelectFile(FID_MF);
}

// A record of the MF, under the caller's hold of the key from the MF's selection to the end
// of the read, so that no other process selects its application in between. The records
// are kept under the serial number the device gave, which may have come from the card facts
// any user of the key can write: the key is asked first where it did, and
// QXR_DEVICE_REMOVED answers a key that tells another one. A file not found may still mean
// another DF was current: the MF is selected once more before that is the answer.
QXR ReadMFRecord(IDevice* device, std::uint16_t fileId, void* record, std::uint32_t size) {
    bool replaced = false;
    QXR status = device->ConfirmSerialRecord(&replaced);
    if (status != QXR_OK) return status;
    if (replaced) return QXR_DEVICE_REMOVED;
    status = SelectMF(device);
    if (status == QXR_OK) status = ReadRecord(device, fileId, record, size);
    if (status != QXR_SW_FILE_NOT_FOUND) return status;
    status = device->SelectFile(FID_MF);
    return status == QXR_OK ? ReadRecord(device, fileId, record, size) : status;
}

// A record that is not being read: loaded, or with a marker this build does not know.
bool FindFormatRecord(ICache* cache, const std::uint8_t* key, std::uint32_t keyLength,
                      FormatInfo* record) {
    return cache->GetInfo(key, keyLength, record, 0) == QXR_OK &&
           record->fillMarker != kFormatRecordLoading;
}

bool IsDirectoryLoaded(ICache* devInfo, const std::uint8_t* key, std::uint32_t keyLength) {
    std::uint32_t valid = 0;
    return devInfo->GetInfo(key, keyLength, &valid, QX_CACHE_INFO_VALID) == QXR_OK && valid == 1;
}

}  // namespace

// The key is taken before a cache's lock, which is held only for the cache's own steps: a
// process that holds the key never waits for one that holds a cache and waits for the key.
QXR CTokenKeyFormat::__UpdateFormatShareMem(IDevice* device, const char* serial,
                                            std::uint32_t serialLength, FormatInfo* format,
                                            std::uint32_t holdWaitMs) {
    if (!device || !serial || serialLength == 0) return QXR_INVALID_PARAM;
    // Records that cannot be had are taken to be kept by a stopped process of the user,
    // unless the user's objects had no room for them.
    QXR made = QXR_OK;
    ICache* cache = GetFormatInfoCache(&made);
    if (!cache) return made == QXR_NO_MEMORY ? made : QXR_MUTEX_FAILED;
    const std::uint8_t* key = CacheKey(serial);
    FormatInfo record{};
    QXR status = FindFormatRecord(cache, key, serialLength, &record)
                     ? QXR_OK
                     : _LoadFormatRecord(device, cache, key, serialLength, &record, holdWaitMs);
    if (status == QXR_OK && record.fillMarker == kFormatRecordLoaded) {
        if (format) *format = record;
        if (!(record.interfaces & (API_TYPE_PKCS11 | API_TYPE_CSP))) status = QXR_NOT_SUPPORTED;
    }
    return status;
}

// Another process may have read the record while this one waited for the key.
QXR CTokenKeyFormat::_LoadFormatRecord(IDevice* device, ICache* cache, const std::uint8_t* key,
                                       std::uint32_t keyLength, FormatInfo* format,
                                       std::uint32_t holdWaitMs) {
    const CScopedLock<IDevice> held(device, holdWaitMs);
    if (held.Status() == QXR_FAILED) return QXR_MUTEX_FAILED;
    if (FindFormatRecord(cache, key, keyLength, format)) return QXR_OK;
    FormatInfo record{};
    QXR status = ReadMFRecord(device, FID_FORMAT_INFO, &record, sizeof(record));
    if (status != QXR_OK) return status;
    __RecordMFSelected(reinterpret_cast<const char*>(key), keyLength);
    record.fillMarker = kFormatRecordLoaded;
    status = cache->SetInfo(key, keyLength, &record, 0);
    if (status == QXR_OK) *format = record;
    return status;
}

void CTokenKeyFormat::__RecordMFSelected(const char* serial, std::uint32_t serialLength) {
    ICache* devInfo = GetDevInfoCache();
    std::uint32_t offset = kCacheNoRecord;
    if (!devInfo || !devInfo->Find(CacheKey(serial), serialLength, &offset)) return;
    StoreCurrentDF(devInfo, CacheKey(serial), serialLength, FID_MF);
}

QXR CTokenKeyFormat::__UpdateDeviceShareMem(IDevice* device, const char* serial,
                                            std::uint32_t serialLength) {
    if (!device || !serial || serialLength == 0) return QXR_INVALID_PARAM;
    QXR made = QXR_OK;
    ICache* cache = GetDevInfoCache(&made);
    if (!cache) return made == QXR_NO_MEMORY ? made : QXR_FAILED;
    const std::uint8_t* key = CacheKey(serial);
    if (IsDirectoryLoaded(cache, key, serialLength)) return QXR_OK;
    const CScopedLock<IDevice> held(device, kRecordHoldWaitMs);
    if (held.Status() == QXR_FAILED) return QXR_MUTEX_FAILED;
    if (IsDirectoryLoaded(cache, key, serialLength)) return QXR_OK;
    const QXR status = _LoadAppDirectory(device, cache, key, serialLength);
    if (status != QXR_OK) cache->Remove(key, serialLength);
    return status;
}

// The record's fields change in one step for the other processes, after the read.
QXR CTokenKeyFormat::_LoadAppDirectory(IDevice* device, ICache* cache, const std::uint8_t* key,
                                       std::uint32_t keyLength) {
    AppInfo read{};
    QXR status = ReadMFRecord(device, FID_APP_INFO, &read, sizeof(read));
    AppInfo directory = read;
    if (status == QXR_OK) status = SettleAppsBeingMade(device, &directory);
    if (status != QXR_OK) return status;
    MarkAppsMade(device, read, directory);
    CScopedLock lock(cache);
    if (!lock.Held()) return QXR_FAILED;
    status = cache->SetInfo(key, keyLength, &directory, QX_CACHE_INFO_FILEATTRIBUTES);
    if (status == QXR_OK) status = StoreCurrentDF(cache, key, keyLength, FID_MF);
    const std::uint32_t valid = 1;
    if (status == QXR_OK) status = cache->SetInfo(key, keyLength, &valid, QX_CACHE_INFO_VALID);
    return status;
}

QXR CTokenKeyFormat::__UpdateAllShareMem(IDevice* device, const char* serial,
                                         std::uint32_t serialLength) {
    QXR status = __UpdateFormatShareMem(device, serial, serialLength, nullptr);
    if (status == QXR_OK) status = __UpdateDeviceShareMem(device, serial, serialLength);
    return status;
}

QXR CTokenKeyFormat::__OpenTokenApp(IDevice* device, const char* serial, TokenApp* app) {
    if (!serial || !app) return QXR_INVALID_PARAM;
    const auto serialLength = static_cast<std::uint32_t>(std::strlen(serial));
    QXR status = __UpdateAllShareMem(device, serial, serialLength);
    if (status != QXR_OK)
        QXLOG_ERR("__GetToken:Call __UpdateAllShareMem failed. rv = 0x%08x", status);
    if (status == QXR_MUTEX_FAILED || status == QXR_NO_MEMORY) return status;
    int keepCurrent = 0;
    status =
        __OpenApp(device, serial, serialLength, &app->interfaceFlags, &keepCurrent, &app->dfId);
    if (status == QXR_DEVICE_NOT_FORMATTED) {
        app->interfaceFlags = kUnformattedInterfaces;
        app->keepCurrent = 1;
        app->initialised = 0;
        return QXR_OK;
    }
    if (status != QXR_OK) {
        QXLOG_ERR("__GetToken:Open App failed. rv = 0x%08x", status);
        return status;
    }
    app->keepCurrent = keepCurrent ? 1 : 0;
    app->initialised = 1;
    return QXR_OK;
}

QXR CTokenKeyFormat::__OpenApp(IDevice* device, const char* serial, std::uint32_t serialLength,
                               std::uint8_t* interfaces, int* keepCurrent, std::uint16_t* dfId) {
    if (!device || !serial || serialLength == 0 || !interfaces || !keepCurrent || !dfId)
        return QXR_INVALID_PARAM;
    *interfaces = 0;
    *keepCurrent = 0;
    *dfId = 0;
    ICache* formatInfo = FormatInfoCacheIfMade();
    ICache* devInfo = DevInfoCacheIfMade();
    if (!formatInfo || !devInfo) return QXR_FAILED;
    const std::uint8_t* key = CacheKey(serial);

    FormatInfo format{};
    QXR status = formatInfo->GetInfo(key, serialLength, &format, 0);
    if (status != QXR_OK) return status;
    if (format.fillMarker == kFormatRecordLoading) return QXR_OK;
    AppInfo directory{};
    status = devInfo->GetInfo(key, serialLength, &directory, QX_CACHE_INFO_FILEATTRIBUTES);
    if (status != QXR_OK) return status;
    std::uint16_t currentDF = 0;
    if (device->GetKnownCurrentDF(&currentDF) != QXR_OK)
        status = device->GetCurrentDFFid(&currentDF);
    if (status != QXR_OK) return status;
    if (!IsFormatted(format)) return QXR_DEVICE_NOT_FORMATTED;

    *interfaces = format.interfaces;
    const AppChoice choice = ChooseApp(format, directory);
    switch (choice.model) {
        case AppModel::Classic:
            return _OpenClassicApp(device, devInfo, key, serialLength, currentDF, dfId);
        case AppModel::FirstApp:
        case AppModel::ConfiguredApp:
            return _OpenCommonApp(device, devInfo, key, serialLength, choice, currentDF,
                                  keepCurrent, dfId);
        case AppModel::CurrentDF:
            *keepCurrent = 1;
            *dfId = currentDF;
            return QXR_OK;
        case AppModel::None:
            break;
    }
    if (format.commonAppModel == COMMON_MODEL_FIRSTAPP) {
        QXLOG_ERR("CommonAppModel=COMMON_MODEL_FIRSTAPP. But No Application is created.");
    } else if (format.commonAppModel == COMMON_MODEL_CONFIG) {
        QXLOG_ERR("CommonAppModel=COMMON_MODEL_CONFIG. Application %.*s is not found.",
                  static_cast<int>(kAppNameSize), format.appName);
    }
    return QXR_DEVICE_NOT_FORMATTED;
}

QXR CTokenKeyFormat::_OpenClassicApp(IDevice* device, ICache* devInfo, const std::uint8_t* key,
                                     std::uint32_t keyLength, std::uint16_t currentDF,
                                     std::uint16_t* dfId) {
    if (currentDF == FID_SAFEAPP) {
        *dfId = FID_SAFEAPP;
        return QXR_OK;
    }
    QXR status = QXR_OK;
    if (currentDF != 0 && currentDF != FID_MF) {
        status = device->SelectFile(FID_MF);
        if (status != QXR_OK) {
            QXLOG_ERR("__OpenApp. SelectFile(MF) failed. rv = 0x%08x", status);
            StoreCurrentDF(devInfo, key, keyLength, FID_MF);
            return status;
        }
    }
    status = device->SelectFile(FID_SAFEAPP);
    if (status != QXR_OK) {
        QXLOG_ERR("__OpenApp. SelectFile(FID_SAFEAPP) failed. rv = 0x%08x", status);
        return status;
    }
    status = StoreCurrentDF(devInfo, key, keyLength, FID_SAFEAPP);
    *dfId = FID_SAFEAPP;
    return status;
}

// The first application is selected from wherever the key is; a configured one from
// the MF.
QXR CTokenKeyFormat::_OpenCommonApp(IDevice* device, ICache* devInfo, const std::uint8_t* key,
                                    std::uint32_t keyLength, const AppChoice& choice,
                                    std::uint16_t currentDF, int* keepCurrent,
                                    std::uint16_t* dfId) {
    const std::uint16_t target = choice.DfId();
    QXR status = QXR_OK;
    if (currentDF != target) {
        if (choice.model == AppModel::ConfiguredApp) status = device->SelectFile(FID_MF);
        if (status == QXR_OK) status = device->SelectFile(target);
        if (status != QXR_OK && choice.model == AppModel::FirstApp) return status;
        if (status == QXR_OK) status = StoreCurrentDF(devInfo, key, keyLength, target);
    }
    *keepCurrent = 1;
    *dfId = target;
    return status;
}
