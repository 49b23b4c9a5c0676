#include "token/token/AppsBeingMade.h"

#include <cstddef>

#include "platform/Log.h"
#include "token/token/CardToken.h"

namespace {

constexpr std::uint32_t kPlainMode = 1;

std::uint16_t AppIDOf(std::size_t index) {
    return static_cast<std::uint16_t>(FID_FIRST_COMMON_APP + index);
}

// A key whose MF may be written only in a security state the caller does not hold keeps the
// mark: every process that reads the directory then finds the DF whole again.
void WriteMadeMarker(IDevice* device, std::size_t index, const AppInfoEntry& entry) {
    const auto offset =
        static_cast<std::uint32_t>(index * sizeof(AppInfoEntry) + offsetof(AppInfoEntry, marker));
    const QXR status =
        device->WriteFile(FID_APP_INFO, offset, entry.marker, sizeof entry.marker, kPlainMode);
    if (status != QXR_OK)
        QXLOG_INF("The entry of DF 0x%04x stays marked as being made. rv = 0x%08x", AppIDOf(index),
                  status);
}

// Whether DF dfId, asked with the MF current, holds a whole application: its user PIN, which
// the making loads last, answers. *whole is false only on the card's word that the DF or the
// PIN is not there.
QXR IsAppDFWhole(IDevice* device, std::uint16_t dfId, bool* whole) {
    *whole = false;
    QXR status = device->SelectFile(dfId);
    if (status == QXR_SW_FILE_NOT_FOUND) return QXR_OK;
    // Only an application whose PINs were loaded can be locked.
    if (status == QXR_SW_APP_LOCKED) {
        *whole = true;
        return QXR_OK;
    }
    if (status != QXR_OK) return status;
    PINInfo userPin;
    status = device->GetPINInfo(&userPin, true);
    *whole = status == QXR_OK;
    return IsNoPINYet(status) ? QXR_OK : status;
}

}  // namespace

QXR SettleAppsBeingMade(IDevice* device, AppInfo* directory) {
    bool whole[kAppInfoEntryCount] = {};
    bool asked = false;
    for (std::size_t i = 0; i < kAppInfoEntryCount; ++i) {
        if (!IsAppBeingMade(directory->entries[i])) continue;
        // A DF is selected from the MF, as every kind of key allows.
        QXR status = asked ? device->SelectFile(FID_MF) : QXR_OK;
        if (status == QXR_OK) status = IsAppDFWhole(device, AppIDOf(i), &whole[i]);
        if (status != QXR_OK) return status;
        asked = true;
    }
    if (!asked) return QXR_OK;
    const QXR status = device->SelectFile(FID_MF);
    if (status != QXR_OK) return status;
    for (std::size_t i = 0; i < kAppInfoEntryCount; ++i) {
        AppInfoEntry& entry = directory->entries[i];
        if (!IsAppBeingMade(entry)) continue;
        if (whole[i])
            SetAppMarker(&entry, kAppMadeMarker);
        else
            FreeAppEntry(&entry);
    }
    return QXR_OK;
}

void MarkAppsMade(IDevice* device, const AppInfo& read, const AppInfo& settled) {
    for (std::size_t i = 0; i < kAppInfoEntryCount; ++i) {
        if (IsAppBeingMade(read.entries[i]) && IsAppListed(settled.entries[i]))
            WriteMadeMarker(device, i, settled.entries[i]);
    }
}
