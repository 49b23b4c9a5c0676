// Whether a handle's application is still on the key: the directory entry of its DF holds its
// name, and the DF holds the application the handle was made for, not one made again in its
// place by this library or by the PKCS#11 side's initialisation.
#include <cstring>

#include "skf/application/SKeyApplication.h"
#include "skf/frame/SKFLog.h"

ULONG CSKeyApplication::_CheckStillInDirectory() {
    if (m_bGone) return SAR_APPLICATION_NOT_EXISTS;
    AppInfo directory{};
    const QXR usrv = GetSKDevice()->GetCachedAppDirectory(&directory);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetInfoEx FileAttributes Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    const std::uint32_t index = GetAppIndex();
    if (index < kAppInfoEntryCount) {
        const AppInfoEntry& entry = directory.entries[index];
        if (IsAppListed(entry) && std::strncmp(entry.name, GetAppName(), kAppNameSize) == 0)
            return SAR_OK;
    }
    return _EndAsGone();
}

ULONG CSKeyApplication::_CheckIdentity() {
    std::uint64_t identity = 0;
    const QXR usrv = GetSKDevice()->GetAppIdentity(GetAppIndex(), &identity);
    if (usrv != QXR_OK) return usrv;
    if (!m_identity) {
        m_identity = identity;
        _JoinProcessLogins();
    }
    if (identity == *m_identity) return SAR_OK;
    // Ended only on a read that was certainly of this DF.
    const QXR confirmed = GetSKDevice()->ConfirmAppIdentity(GetAppIndex(), &identity);
    if (confirmed != QXR_OK) return confirmed;
    return identity == *m_identity ? SAR_OK : _EndAsGone();
}

ULONG CSKeyApplication::_EndAsGone() {
    SKF_LOG(LOG_ERR, "Application %s is no longer in DF 0x%04x.", GetAppName(), m_wAppID);
    m_bGone = true;
    _DropLogin();
    return SAR_APPLICATION_NOT_EXISTS;
}
