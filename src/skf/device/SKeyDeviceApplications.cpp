// The key's applications: the directory in the MF file 0x000A, its copy in the
// device-information cache every process shares, and the DF 0x4F02 + i of each entry i.
#include <algorithm>
#include <cstring>

#include "device/DeviceInterface.h"
#include "platform/CertCache.h"
#include "platform/ScopedLock.h"
#include "skf/application/SKeyApplication.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFDevAutoLock.h"
#include "skf/frame/SKFLibrary.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// The MF's records are read and written in the clear.
constexpr std::uint32_t kPlainMode = 1;
// The DF access argument of IDevice::CreateApp, which the card layer does not use.
constexpr std::uint32_t kDFAccess = 0xF0;
// The card takes a DF's size in two bytes. The directory keeps the format record's size, which
// on a key with more room than that is larger than any DF.
constexpr std::uint32_t kLargestDFSize = 0xFFFF;

const std::uint8_t* CacheKey(const std::string& serial) {
    return reinterpret_cast<const std::uint8_t*>(serial.data());
}

std::uint32_t LoadLE32(const std::uint8_t (&bytes)[4]) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void StoreLE32(std::uint32_t value, std::uint8_t (&bytes)[4]) {
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

using EntryTest = bool (*)(const AppInfoEntry&);

// The first entry that passes `counts` and holds the name, kAppInfoEntryCount when none. Names
// are compared on at most their 32 characters, as the directory holds them.
std::uint32_t FindApp(const AppInfo& directory, const char* name, EntryTest counts) {
    std::uint32_t index = 0;
    while (index < kAppInfoEntryCount &&
           !(counts(directory.entries[index]) &&
             std::strncmp(directory.entries[index].name, name, kAppNameSize) == 0))
        ++index;
    return index;
}

std::uint32_t FindFreeEntry(const AppInfo& directory) {
    std::uint32_t index = 0;
    while (index < kAppInfoEntryCount && IsAppInUse(directory.entries[index])) ++index;
    return index;
}

std::uint16_t AppIDOf(std::uint32_t index) {
    return static_cast<std::uint16_t>(FID_FIRST_COMMON_APP + index);
}

}  // namespace

QXR CSKeyDevice::_ReadDevRecord(void* out, std::uint32_t fieldId) {
    ICache* devInfo = DevInfoCacheIfMade();
    if (!devInfo) return QXR_INVALID_HANDLE;
    const auto length = static_cast<std::uint32_t>(m_strSerialNumber.size());
    std::uint32_t valid = 0;
    if (devInfo->GetInfo(CacheKey(m_strSerialNumber), length, &valid, QX_CACHE_INFO_VALID) !=
            QXR_OK ||
        valid != 1) {
        // Formatting, a failed refresh or the key's removal took the record, or a write made
        // it afresh without the card's data.
        const QXR usrv = CTokenKeyFormat::__UpdateDeviceShareMem(m_pIDevice.load(),
                                                                 m_strSerialNumber.c_str(), length);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "UpdateDeviceShareMem Failed. usrv = 0x%08x", usrv);
            return usrv;
        }
    }
    return devInfo->GetInfo(CacheKey(m_strSerialNumber), length, out, fieldId);
}

QXR CSKeyDevice::SetAppIDInShareMemory(std::uint16_t appID) {
    ICache* devInfo = DevInfoCacheIfMade();
    if (!devInfo) return QXR_INVALID_HANDLE;
    return devInfo->SetInfo(CacheKey(m_strSerialNumber),
                            static_cast<std::uint32_t>(m_strSerialNumber.size()), &appID,
                            QX_CACHE_INFO_APPID);
}

QXR CSKeyDevice::GetCachedAppDirectory(AppInfo* directory) {
    return _ReadDevRecord(directory, QX_CACHE_INFO_FILEATTRIBUTES);
}

QXR CSKeyDevice::GetAppIdentity(std::uint32_t index, std::uint64_t* identity) {
    if (index >= kAppInfoEntryCount) return QXR_INVALID_PARAM;
    IDevice* device = m_pIDevice.load();
    const std::uint64_t mark = device->OthersFileChangeMark();
    if (mark != m_qwAppIdentitiesMark) {
        for (std::optional<std::uint64_t>& known : m_knownAppIdentities) known.reset();
        m_qwAppIdentitiesMark = mark;
    }
    std::optional<std::uint64_t>& known = m_knownAppIdentities[index];
    if (!known) {
        std::uint64_t read = 0;
        const QXR usrv = device->GetAppIdentity(&read);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "GetAppIdentity DF 0x%04x failed. usrv = 0x%08x", AppIDOf(index),
                    usrv);
            return usrv;
        }
        known = read;
    }
    *identity = *known;
    return QXR_OK;
}

QXR CSKeyDevice::ConfirmAppIdentity(std::uint32_t index, std::uint64_t* identity) {
    if (index >= kAppInfoEntryCount) return QXR_INVALID_PARAM;
    IDevice* device = m_pIDevice.load();
    QXR usrv = device->SelectFile(FID_MF);
    if (usrv == QXR_OK) usrv = device->SelectFile(AppIDOf(index));
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Selecting DF 0x%04x again failed. usrv = 0x%08x", AppIDOf(index), usrv);
        return usrv;
    }
    _ForgetAppIdentity(index);
    return GetAppIdentity(index, identity);
}

void CSKeyDevice::_ForgetAppIdentity(std::uint32_t index) {
    if (index < kAppInfoEntryCount) m_knownAppIdentities[index].reset();
}

QXR CSKeyDevice::_ReadAppDirectory(AppInfo* directory) {
    std::uint32_t length = sizeof(*directory);
    const QXR usrv = m_pIDevice.load()->ReadFile(
        FID_APP_INFO, 0, reinterpret_cast<std::uint8_t*>(directory), &length, kPlainMode);
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "ReadFile Failed. FileID = 0x%08x usrv = 0x%08x", FID_APP_INFO, usrv);
    return usrv;
}

QXR CSKeyDevice::_StoreAppDirectory(const AppInfo& directory) {
    ICache* devInfo = DevInfoCacheIfMade();
    const QXR usrv = devInfo
                         ? devInfo->SetInfo(CacheKey(m_strSerialNumber),
                                            static_cast<std::uint32_t>(m_strSerialNumber.size()),
                                            &directory, QX_CACHE_INFO_FILEATTRIBUTES)
                         : QXR_INVALID_HANDLE;
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "SetInfo FileAttributes failed. ulResult=0x%08x", usrv);
    return usrv;
}

bool CSKeyDevice::IsPKCS11Application(const char* name, std::uint32_t index) const {
    if (!IsFormatted(m_formatInfo) || !(m_formatInfo.interfaces & API_TYPE_PKCS11)) return false;
    switch (m_formatInfo.commonAppModel) {
        case COMMON_MODEL_FIRSTAPP:
            return index == 0;
        case COMMON_MODEL_CONFIG:
            return std::strncmp(name, m_formatInfo.appName, kAppNameSize) == 0;
        case COMMON_MODEL_CURRENT:
            return true;
        default:
            return false;
    }
}

QXR CSKeyDevice::EnumApplication(char* names, std::uint32_t* length) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::EnumApplication", &usrv);
    if (m_strSerialNumber.empty()) {
        SKF_LOG(LOG_ERR, "SerialNumber is wrong!");
        return usrv = QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    AppInfo directory{};
    usrv = GetCachedAppDirectory(&directory);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetInfoEx FileAttributes Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    std::uint32_t needed = 1;
    for (const AppInfoEntry& entry : directory.entries)
        if (IsAppListed(entry))
            needed += static_cast<std::uint32_t>(::strnlen(entry.name, kAppNameSize)) + 1;
    if (!names) {
        *length = needed;
        return usrv;
    }
    if (*length < needed) return usrv = QXR_BUFFER_TOO_SMALL;
    char* next = names;
    for (const AppInfoEntry& entry : directory.entries) {
        if (!IsAppListed(entry)) continue;
        const std::size_t nameLength = ::strnlen(entry.name, kAppNameSize);
        std::memcpy(next, entry.name, nameLength);
        next[nameLength] = '\0';
        SKF_LOG(LOG_DBG, "     EnumApp:[%s]", next);
        next += nameLength + 1;
    }
    *next = '\0';
    *length = needed;
    return usrv;
}

QXR CSKeyDevice::_ReadKeyDirectory(AppInfo* directory, AppInfo* listed) {
    QXR usrv = m_pIDevice.load()->SelectFile(FID_MF);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "SelectFile Failed. FileID = 0x%08x usrv = 0x%08x", FID_MF, usrv);
        return usrv;
    }
    if ((usrv = _ReadAppDirectory(directory)) != QXR_OK) return usrv;
    if ((usrv = GetCachedAppDirectory(listed)) != QXR_OK) return usrv;
    *listed = AsListed(*directory, *listed);
    return _StoreAppDirectory(*listed);
}

QXR CSKeyDevice::_ChooseEntry(const char* name, AppInfo* directory, AppInfo* listed,
                              std::uint32_t* index) {
    const std::uint32_t named = FindApp(*directory, name, IsAppInUse);
    const bool namedBeingMade =
        named < kAppInfoEntryCount && IsAppBeingMade(directory->entries[named]);
    if (namedBeingMade ||
        (named == kAppInfoEntryCount && FindFreeEntry(*directory) == kAppInfoEntryCount)) {
        QXR usrv = SettleAppsBeingMade(m_pIDevice.load(), directory);
        if (usrv == QXR_OK) {
            *listed = AsListed(*directory, *listed);
            usrv = _StoreAppDirectory(*listed);
        }
        if (usrv != QXR_OK) return usrv;
        // The place of a creation of this name that stopped half way, whose DF goes with it.
        if (namedBeingMade && !IsAppInUse(directory->entries[named])) {
            *index = named;
            return QXR_OK;
        }
    }
    if (FindApp(*directory, name, IsAppInUse) < kAppInfoEntryCount) {
        SKF_LOG(LOG_WRN, "  Application already exists.");
        return QXR_FILE_EXISTS;
    }
    if ((*index = FindFreeEntry(*directory)) == kAppInfoEntryCount) {
        SKF_LOG(LOG_ERR, "Application is Full. usrv=0x%08x", QXR_NO_FREE_ENTRY);
        return QXR_NO_FREE_ENTRY;
    }
    return QXR_OK;
}

QXR CSKeyDevice::_WriteNewEntry(const char* name, std::uint32_t createFileRights, AppInfo* listed,
                                std::uint32_t* index, std::uint32_t* appSize) {
    AppInfo directory{};
    QXR usrv = _ReadKeyDirectory(&directory, listed);
    if (usrv != QXR_OK) return usrv;
    ICache* formatCache = FormatInfoCacheIfMade();
    FormatInfo format{};
    usrv = formatCache ? formatCache->GetInfo(CacheKey(m_strSerialNumber),
                                              static_cast<std::uint32_t>(m_strSerialNumber.size()),
                                              &format, 0)
                       : QXR_INVALID_HANDLE;
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "  Get format information failed. usrv=0x%08x", usrv);
        return usrv;
    }
    if ((usrv = _ChooseEntry(name, &directory, listed, index)) != QXR_OK) return usrv;
    AppInfoEntry& entry = directory.entries[*index];
    std::memset(&entry, 0, sizeof(entry));
    std::strncpy(entry.name, name, kAppNameSize);
    *appSize = LoadLE32(format.appSize);
    StoreLE32(*appSize, entry.size);
    SetAppMarker(&entry, kAppBeingMadeMarker);
    StoreLE32(createFileRights, entry.createRights);
    usrv = m_pIDevice.load()->WriteFile(FID_APP_INFO, 0,
                                        reinterpret_cast<const std::uint8_t*>(&directory),
                                        sizeof(directory), kPlainMode);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "  WriteFile(AppConfigFile) Failed. FileID = 0x%08x usrv = 0x%08x",
                FID_APP_INFO, usrv);
        return usrv;
    }
    listed->entries[*index] = entry;
    SetAppMarker(&listed->entries[*index], kAppMadeMarker);
    return usrv;
}

QXR CSKeyDevice::_MakeAppDF(std::uint16_t appID, std::uint32_t appSize, std::uint8_t access,
                            const AppPINs& pins) {
    IDevice* device = m_pIDevice.load();
    const auto make = [&] {
        return device->CreateApp(appID, std::min(appSize, kLargestDFSize), kDFAccess, access,
                                 pins.admin, pins.adminRetries, pins.user, pins.userRetries);
    };
    QXR usrv = make();
    if (usrv == QXR_SW_FILE_EXISTS) {
        // A deletion or creation that stopped part way left a DF at the entry.
        SKF_LOG(LOG_WRN, "DF 0x%04x of a free entry is deleted.", appID);
        usrv = device->DeleteApplication(appID);
        _DropCachedAppFiles(appID);
        if (usrv == QXR_OK) usrv = make();
    }
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "CreateApp Failed. NewAppID = 0x%08x usrv = 0x%08x", appID, usrv);
    return usrv;
}

QXR CSKeyDevice::_WriteEntry(std::uint32_t index, const AppInfoEntry& entry) {
    QXR usrv = m_pIDevice.load()->WriteFile(FID_APP_INFO, index * sizeof(entry),
                                            reinterpret_cast<const std::uint8_t*>(&entry),
                                            sizeof(entry), kPlainMode);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFile Failed. FileID = 0x%08x usrv = 0x%08x", FID_APP_INFO, usrv);
        return usrv;
    }
    AppInfo directory{};
    usrv = GetCachedAppDirectory(&directory);
    if (usrv != QXR_OK) return usrv;
    directory.entries[index] = entry;
    return _StoreAppDirectory(directory);
}

// The entry is written before the DF is made, marked as being made: a key may let the MF's
// files be written only in the security state that the selection of the new DF ends. Marking it
// made is left to the next process that reads the directory from the key; this one lists it
// made in the shared copy once the DF is whole.
QXR CSKeyDevice::CreateApplication(const char* name, const char* adminPin,
                                   std::uint32_t adminRetries, const char* userPin,
                                   std::uint32_t userRetries, std::uint32_t createFileRights,
                                   CSKeyRef<CSKeyApplication>* application) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::CreateApplication", &usrv);
    // The MF's selection and the commands that rely on it go out under one hold of the key,
    // which also tells every other process that meets the entry being made that its making
    // stopped.
    const CScopedLock<IDevice> held(m_pIDevice.load(), kSKFLockTimeoutMs);
    if (held.Status() == QXR_FAILED) return usrv = QXR_FAILED;
    std::uint8_t access = 0;
    usrv = ConvertOperationRights(createFileRights, &access);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ConvertOperationRights Failed. dwCreateFileRights(Write) = 0x%08x",
                createFileRights);
        DeleteApplication(false, 0);
        return usrv;
    }
    AppInfo listed{};
    std::uint32_t index = kAppInfoEntryCount;
    std::uint32_t appSize = 0;
    usrv = _WriteNewEntry(name, createFileRights, &listed, &index, &appSize);
    // Once an entry was chosen, a failure frees it again: the write may have reached the key
    // in part.
    const std::uint16_t appID = index < kAppInfoEntryCount ? AppIDOf(index) : 0;
    if (usrv == QXR_OK)
        usrv = _MakeAppDF(appID, appSize, access, {adminPin, adminRetries, userPin, userRetries});
    if (usrv == QXR_OK) usrv = _StoreAppDirectory(listed);
    // The new DF is still current: its identity is read before anyone can make it again.
    std::uint64_t identity = 0;
    if (usrv == QXR_OK) {
        _ForgetAppIdentity(index);
        usrv = GetAppIdentity(index, &identity);
    }
    if (usrv != QXR_OK) {
        DeleteApplication(appID != 0, appID);
        return usrv;
    }
    *application = CSKeyRef<CSKeyApplication>::Adopt(new CSKeyApplication(
        this, name, appID, createFileRights, IsPKCS11Application(name, index), identity));
    return usrv;
}

QXR CSKeyDevice::_FindCachedApp(const char* name, AppInfo* directory, std::uint32_t* index) {
    if (m_strSerialNumber.empty()) {
        SKF_LOG(LOG_ERR, "SerialNumber is wrong!");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    const QXR usrv = GetCachedAppDirectory(directory);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetInfoEx FileAttributes Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    *index = FindApp(*directory, name, IsAppListed);
    if (*index == kAppInfoEntryCount) {
        // The caller's answer, also when another program deleted the application meanwhile.
        SKF_LOG(LOG_INF, "Find %s Application Failed.", name);
        return QXR_INVALID_PARAM;
    }
    return QXR_OK;
}

QXR CSKeyDevice::OpenApplication(const char* name, CSKeyRef<CSKeyApplication>* application) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::OpenApplication", &usrv);
    // The DF's selection and the read of its identity go out under one hold of the key: a
    // command of another process between them would hand the handle another DF's identity.
    const CScopedLock<IDevice> held(m_pIDevice.load(), kSKFLockTimeoutMs);
    if (held.Status() == QXR_FAILED) return usrv = QXR_FAILED;
    AppInfo directory{};
    std::uint32_t index = 0;
    usrv = _FindCachedApp(name, &directory, &index);
    if (usrv != QXR_OK) return usrv;
    // The application's identity is taken once its DF is selected.
    auto opened = CSKeyRef<CSKeyApplication>::Adopt(new CSKeyApplication(
        this, name, AppIDOf(index), LoadLE32(directory.entries[index].createRights),
        IsPKCS11Application(name, index), std::nullopt));
    usrv = opened->SwitchToCurrent(0, true);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "SwitchToCurrent App[0x%08x] failed. ulResult=0x%08x", AppIDOf(index),
                usrv);
        return usrv;
    }
    *application = std::move(opened);
    return usrv;
}

QXR CSKeyDevice::DeleteApplication(const char* name) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::DeleteApplication", &usrv);
    const CScopedLock<IDevice> held(m_pIDevice.load(), kSKFLockTimeoutMs);
    if (m_strSerialNumber.empty()) {
        SKF_LOG(LOG_ERR, "SerialNumber is wrong!");
        return usrv = QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    // The entry is looked for in the directory the key holds, which is the one it frees.
    AppInfo directory{};
    AppInfo listed{};
    usrv = _ReadKeyDirectory(&directory, &listed);
    if (usrv != QXR_OK) return usrv;
    const std::uint32_t index = FindApp(listed, name, IsAppListed);
    if (index == kAppInfoEntryCount) {
        // The caller's answer, also when another program deleted the application after the
        // caller listed it: the directory was read from the key under this hold.
        SKF_LOG(LOG_INF, "Find %s Application Failed.", name);
        return usrv = QXR_INVALID_PARAM;
    }
    const std::uint16_t appID = AppIDOf(index);
    const std::vector<HeldAppCertificate> gone = _ReadAppCertificates(appID);
    usrv = DeleteApplication(true, appID);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "DeleteApplication Failed. FileID = 0x%08x usrv = 0x%08x", appID, usrv);
        return usrv;
    }
    _ForgetGoneCertificates(gone);
    if (IsPKCS11Application(name, index)) {
        if (ITokenMgr* tokenMgr = SKFTokenMgr())
            tokenMgr->SetObjectChangeEvent(m_strSerialNumber.c_str(), 0);
    }
    return usrv;
}

QXR CSKeyDevice::DeleteApplication(bool bDeleteAppInConfigFile, std::uint16_t appID) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::DeleteApplication", &usrv);
    if (appID >= FID_FIRST_COMMON_APP && appID < FID_FIRST_COMMON_APP + kAppInfoEntryCount)
        _ForgetAppIdentity(appID - FID_FIRST_COMMON_APP);
    // Dropped before and after the card's part, so that no copy read in between outlives
    // the DF, whatever step a failure or the process's end stops at.
    _DropCachedAppFiles(appID);
    usrv = _DeleteAppOnKey(bDeleteAppInConfigFile, appID);
    _DropCachedAppFiles(appID);
    return usrv;
}

// Read under the hold that deletes the DF, so that what goes is what was read.
std::vector<HeldAppCertificate> CSKeyDevice::_ReadAppCertificates(std::uint16_t appID) {
    std::vector<HeldAppCertificate> held;
    IDevice* device = m_pIDevice.load();
    QXR usrv = device->SelectFile(appID);
    if (usrv == QXR_OK) usrv = SetAppIDInShareMemory(appID);
    if (usrv == QXR_OK) {
        const ContainerAppFiles app{device, m_strSerialNumber.c_str(),
                                    static_cast<std::uint32_t>(m_strSerialNumber.size()), appID};
        usrv = ReadAppCertificates(app, &held);
    }
    if (usrv != QXR_OK)
        SKF_LOG(LOG_WRN, "The certificates of DF 0x%04x cannot be read. usrv = 0x%08x", appID,
                usrv);
    return held;
}

void CSKeyDevice::_ForgetGoneCertificates(const std::vector<HeldAppCertificate>& gone) {
    for (const HeldAppCertificate& certificate : gone) {
        const QXR usrv =
            UnRegisterGoneCert(m_strSerialNumber.c_str(), certificate.der, certificate.certClass);
        if (usrv != QXR_OK)
            SKF_LOG(LOG_ERR, "A certificate gone from the key stays registered. usrv = 0x%08x",
                    usrv);
    }
}

void CSKeyDevice::_DropCachedAppFiles(std::uint16_t appID) {
    const auto serialLength = static_cast<std::uint32_t>(m_strSerialNumber.size());
    if (CFileInAppShareMemory::GetInstance()->RemoveFileInApp(m_strSerialNumber.c_str(),
                                                              serialLength, appID) != QXR_OK)
        SKF_LOG(LOG_WRN, "Remove CacheFileInApp from ShareMemory failed.");
    if (CLargeFileInAppShareMemory::GetInstance()->Invalidate(m_strSerialNumber.c_str(),
                                                              serialLength, appID) != QXR_OK)
        SKF_LOG(LOG_INF, "Remove CacheFileInApp from ShareMemory failed.");
}

// The entry is freed before the DF goes: a process stopped in between leaves a DF no entry
// lists, which the next creation in that entry deletes.
QXR CSKeyDevice::_DeleteAppOnKey(bool bDeleteAppInConfigFile, std::uint16_t appID) {
    IDevice* device = m_pIDevice.load();
    QXR usrv = device->SelectFile(FID_MF);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "SelectFile Failed. FileID = 0x%08x usrv = 0x%08x", FID_MF, usrv);
        return usrv;
    }
    usrv = SetAppIDInShareMemory(FID_MF);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "SetAppIDInShareMemory Failed. FileID = 0x%08x usrv = 0x%08x", FID_MF,
                usrv);
        return usrv;
    }
    if (bDeleteAppInConfigFile && appID >= FID_FIRST_COMMON_APP &&
        appID < FID_FIRST_COMMON_APP + kAppInfoEntryCount) {
        AppInfoEntry freed;
        FreeAppEntry(&freed);
        if ((usrv = _WriteEntry(appID - FID_FIRST_COMMON_APP, freed)) != QXR_OK) return usrv;
    }
    if (appID == 0) return usrv;
    usrv = device->DeleteApplication(appID);
    // A DF that is already gone is what was asked for.
    if (usrv == QXR_SW_FILE_NOT_FOUND) usrv = QXR_OK;
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "DeleteFile Failed. dwAppID = 0x%08x usrv = 0x%08x", appID, usrv);
    return usrv;
}
