// Bringing the registrations in line with the keys present: every present key's registrations
// brought to what it holds, the registrations of absent keys removed through their cache files.
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "monitor/KeyDevManager.h"
#include "platform/CertCache.h"
#include "platform/Certificate.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

constexpr std::string_view kCacheFilePrefix = "QXEC2C7B2ED3-";
constexpr std::string_view kCacheFileExtension = ".certc";

// The name must be strictly longer than prefix and extension together, so a name made of nothing
// but the two is rejected.
bool IsCacheFileName(const std::string& name) {
    return name.size() > kCacheFilePrefix.size() + kCacheFileExtension.size() &&
           name.starts_with(kCacheFilePrefix) && name.ends_with(kCacheFileExtension);
}

// A file that cannot be stat'ed, or lacks the owner's write bit, counts as read-only and is left
// alone.
bool IsReadOnly(const std::filesystem::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) != 0 || (status.st_mode & S_IWUSR) == 0;
}

}  // namespace

QXR CKeyDevManager::HandleDevArrivalMsg() {
    if (!m_pTokenMgr) return QXR_SD_NOT_INITIALIZED;
    // The slots lock is taken before the token manager's lock. The registration methods take them
    // in the same order.
    CScopedLock<CNSMutex> slotsLock(&m_slotsLock, kLockTimeoutMs);
    CScopedLock<ITokenMgr> tokenLock(m_pTokenMgr, kLockTimeoutMs);
    char names[kDevSlotCount][kDevPathSize] = {};
    std::uint32_t count = 0;
    const QXR status = _ListDevices(names, &count);
    if (status != QXR_OK) return status;
    // Records of keys the listing no longer names are freed before any key is scanned.
    _ClearDevSlotsNotListed(names, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        IToken* token = nullptr;
        // A key that fails to open or to give its serial is skipped. The others are still scanned,
        // and the method returns QXR_OK.
        QXR result = m_pTokenMgr->GetToken(names[i], TOKEN_KEY_DEVICE_NAME, &token);
        if (result != QXR_OK) {
            QXLOG_ERR("HandleDevArrivalMsg#GetToken failed. rv = 0x%08x", result);
            continue;
        }
        char serial[kDevPathSize];
        result = _ReadSerial(token, serial);
        if (result != QXR_OK) {
            QXLOG_ERR("HandleDevArrivalMsg#GetSN failed. rv = 0x%08x", result);
        } else {
            // Its status is not checked here; failures are logged inside.
            _DoRegisterCertificatesInDevice(names[i], serial, token);
        }
        m_pTokenMgr->ReleaseToken(token);
    }
    return QXR_OK;
}

QXR CKeyDevManager::ClearCertCacheOfAbsentDevices() {
    if (!m_pTokenMgr) return QXR_SD_NOT_INITIALIZED;
    CScopedLock<CNSMutex> slotsLock(&m_slotsLock, kLockTimeoutMs);
    CScopedLock<ITokenMgr> tokenLock(m_pTokenMgr, kLockTimeoutMs);
    char names[kDevSlotCount][kDevPathSize] = {};
    std::uint32_t count = 0;
    const QXR status = _ListDevices(names, &count);
    if (status != QXR_OK) return status;
    _ClearDevSlotsNotListed(names, count);
    char serials[kDevSlotCount][kSerialSize] = {};
    bool allKnown = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        IToken* token = nullptr;
        QXR result = m_pTokenMgr->GetToken(names[i], TOKEN_KEY_DEVICE_NAME, &token);
        if (result != QXR_OK) {
            QXLOG_ERR("HandleDevArrivalMsg#GetToken failed. rv = 0x%08x", result);
            allKnown = false;
            continue;
        }
        char serial[kDevPathSize];
        result = _ReadSerial(token, serial);
        if (result != QXR_OK) {
            QXLOG_ERR("HandleDevArrivalMsg#GetSN failed. rv = 0x%08x", result);
            allKnown = false;
        } else if (std::strlen(serial) >= kSerialSize) {
            allKnown = false;
        } else {
            std::strcpy(serials[i], serial);
        }
        m_pTokenMgr->ReleaseToken(token);
    }
    // A present key whose serial number is unknown would lose its registrations.
    if (allKnown) ClearCertCacheExcept(serials, count);
    return QXR_OK;
}

QXR CKeyDevManager::RescanChangedKeys() {
    if (!m_pTokenMgr) return QXR_SD_NOT_INITIALIZED;
    bool changed = false;
    {
        CScopedLock<CNSMutex> slotsLock(&m_slotsLock, kLockTimeoutMs);
        // The search stops at the first changed key, since one full rescan covers every key.
        for (std::uint32_t i = 0; i < kDevSlotCount && !changed; ++i) {
            if (!m_devSlots[i].devPath[0]) continue;
            IToken* token = nullptr;
            // The key is opened by the path as listed, not by the upper-cased one kept for
            // lookups.
            if (m_pTokenMgr->GetToken(m_devSlots[i].listedPath, TOKEN_KEY_DEVICE_NAME, &token) !=
                QXR_OK)
                continue;
            const std::uint64_t fileChanges = _FileChanges(token);
            // A count of 0 means the key keeps none and never triggers a rescan. A recorded 5
            // against a current 7 does.
            changed = fileChanges != 0 && fileChanges != m_devSlots[i].fileChanges;
            m_pTokenMgr->ReleaseToken(token);
        }
    }
    // Called after the block has ended, so the slots lock is not held when HandleDevArrivalMsg
    // takes it again.
    return changed ? HandleDevArrivalMsg() : QXR_OK;
}

std::uint64_t CKeyDevManager::_FileChanges(IToken* token) {
    IDevice* device = token->GetIDevice();
    std::uint64_t all = 0;
    std::uint64_t own = 0;
    // Only the count of all programs is returned; this process's own count is read but not used.
    if (device) device->GetFileChangeCounts(&all, &own);
    return all;
}

void CKeyDevManager::_ClearDevSlotsNotListed(const char (*names)[kDevPathSize],
                                             std::uint32_t count) {
    for (std::uint32_t slot = 0; slot < kDevSlotCount; ++slot) {
        bool listed = false;
        for (std::uint32_t i = 0; i < count && !listed; ++i)
            listed = ::strcasecmp(m_devSlots[slot].devPath, names[i]) == 0;
        if (!listed) _ClearDevSlot(slot);
    }
}

QXR CKeyDevManager::ClearCertCacheExcept(const char (*serials)[kSerialSize], std::uint32_t count) {
    std::set<std::filesystem::path> kept;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::filesystem::path file;
        // kept holds the cache file of each present key whose path can be formed.
        if (CertCacheFilePath(serials[i], &file) == QXR_OK) kept.insert(file);
    }
    std::filesystem::path folder;
    // Without a cache folder nothing is removed, and the call still answers QXR_OK.
    if (GetCertCacheFolder(&folder) != QXR_OK) return QXR_OK;
    std::error_code error;
    // The error_code overloads never throw; if the folder cannot be opened, the loop does not run.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::filesystem::path& file = entry.path();
        if (!IsCacheFileName(file.filename().string()) || !entry.is_regular_file(error) ||
            IsReadOnly(file) || kept.contains(file))
            continue;
        UnRegisterAndClearCertCacheByFileName(file);
    }
    return QXR_OK;
}
