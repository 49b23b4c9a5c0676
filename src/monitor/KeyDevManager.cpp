/*
 * The key device manager's core: a process-wide instance owns the token manager, answers questions
 * about single keys, lists devices, and keeps a table of kDevSlotCount records. Each record ties a
 * key's path to its serial and change count. Initialize must succeed before the other methods do
 * anything; each one checks m_pTokenMgr first. The query methods open a token by device name, read
 * from it, and release it. Their outcome goes to the out parameters and the log only.
 */
#include "monitor/KeyDevManager.h"

#include <cstring>

#include "platform/Log.h"

namespace {

// Null until GetInstance first runs; DeleteInstance resets it so that a later GetInstance makes a
// fresh manager.
CKeyDevManager* g_pKeyDevManager = nullptr;

// Device names of the listing, of keys formatted for the CSP.
constexpr int kDevListNames = 3;
constexpr std::uint32_t kDevListCSP = 2;
// IToken::GetPINInfo of the user PIN rather than the SO PIN.
constexpr std::uint32_t kUserPin = 1;

}  // namespace

CKeyDevManager* CKeyDevManager::GetInstance() {
    if (!g_pKeyDevManager) g_pKeyDevManager = new CKeyDevManager();
    return g_pKeyDevManager;
}

void CKeyDevManager::DeleteInstance() {
    delete g_pKeyDevManager;
    g_pKeyDevManager = nullptr;
}

CKeyDevManager::~CKeyDevManager() {
    // The token manager is finalised before the records are wiped.
    if (m_pTokenMgr) m_pTokenMgr->Finalize();
    _ClearAllDevSlots();
}

int CKeyDevManager::Initialize(QXR* failure) {
    // A repeated Initialize starts from an empty record table.
    _ClearAllDevSlots();
    m_pTokenMgr = GetITokenMgr();
    if (!m_pTokenMgr) {
        QXLOG_ERR("GetITokenMgr failed. szDLL:%s. LastError:0x%08x", "", 0u);
        if (failure) *failure = QXR_FAILED;
        return 0;
    }
    const QXR status = m_pTokenMgr->Initialize(1);
    if (status != QXR_OK) {
        QXLOG_ERR("Initialize failed. szDLL:%s. rv:0x%08x", "", status);
        // Dropped on failure so AddListener, the queries and the scans all treat the manager as
        // not started.
        m_pTokenMgr = nullptr;
        if (failure) *failure = status;
        return 0;
    }
    return 1;
}

void CKeyDevManager::AddListener(IDevChangeListener* listener) {
    if (m_pTokenMgr) m_pTokenMgr->AddDevChangeListener(listener);
}

void CKeyDevManager::RemoveListener(IDevChangeListener* listener) {
    if (m_pTokenMgr) m_pTokenMgr->RemoveDevChangeListener(listener);
}

QXR CKeyDevManager::IsSupportCSP(const char* devPath, int* supportCSP) {
    static constexpr const char* kName = "CKeyDevManager::IsSupportCSP";
    QXLOG_DBG("Enter %s. pszDevPath=%s", kName, devPath ? devPath : "");
    QXR status = QXR_OK;
    IToken* token = nullptr;
    if (!devPath || !supportCSP) {
        status = QXR_INVALID_PARAM;
    } else if (!m_pTokenMgr) {
        status = QXR_INVALID_HANDLE;
    } else if ((status = m_pTokenMgr->GetToken(devPath, TOKEN_KEY_DEVICE_NAME, &token)) == QXR_OK) {
        *supportCSP = (token->GetInterfaceFlags() & 0x02) ? 1 : 0;
        m_pTokenMgr->ReleaseToken(token);
    }
    QXLOG_DBG("Exit %s. rv = 0x%08x", kName, status);
    // Always QXR_OK; the real status reaches only the log.
    return QXR_OK;
}

QXR CKeyDevManager::CheckUserPinIsDefault(const char* devPath, std::uint32_t* isDefault,
                                          char* serial) {
    static constexpr const char* kName = "CKeyDevManager::CheckUserPinIsDefault";
    QXLOG_DBG("Enter %s. pszDevPath=%s", kName, devPath ? devPath : "");
    QXR status = QXR_OK;
    IToken* token = nullptr;
    if (!devPath || !isDefault) {
        status = QXR_INVALID_PARAM;
    } else if (!m_pTokenMgr) {
        status = QXR_INVALID_HANDLE;
    } else if ((status = m_pTokenMgr->GetToken(devPath, TOKEN_KEY_DEVICE_NAME, &token)) == QXR_OK) {
        status = token->GetPINInfo(kUserPin, isDefault);
        if (status == QXR_OK && serial) {
            std::uint32_t length = kSerialSize;
            // A length of kSerialSize or more counts as failure. For example, a reported 33
            // becomes 0, which leaves an empty serial and keeps the terminator inside the 33
            // bytes.
            if (token->GetSN(serial, &length) != QXR_OK || length >= kSerialSize) length = 0;
            serial[length] = '\0';
        }
        m_pTokenMgr->ReleaseToken(token);
    }
    QXLOG_DBG("Exit %s. rv = 0x%08x", kName, status);
    // Always QXR_OK, as with IsSupportCSP.
    return QXR_OK;
}

QXR CKeyDevManager::GetCSPDevCount(std::uint32_t* count) {
    if (!m_pTokenMgr) return QXR_SD_NOT_INITIALIZED;
    char names[kDevSlotCount][kDevPathSize] = {};
    std::uint32_t listed = kDevSlotCount;
    const QXR status = _ListDevices(names, &listed);
    if (status != QXR_OK) return status;
    std::uint32_t capable = 0;
    for (std::uint32_t i = 0; i < listed; ++i) {
        int supportCSP = 0;
        // Each listed key is opened again here; a key that fails to open is not counted.
        IsSupportCSP(names[i], &supportCSP);
        if (supportCSP) ++capable;
    }
    *count = capable;
    return QXR_OK;
}

QXR CKeyDevManager::_ListDevices(char (*names)[kDevPathSize], std::uint32_t* count) {
    *count = kDevSlotCount;
    const QXR status = m_pTokenMgr->GetDevList(kDevListNames, kDevListCSP, 1, &names[0][0], count);
    if (status != QXR_OK)
        QXLOG_ERR("GetDevList failed. rv = 0x%08x", status);
    else if (*count > kDevSlotCount)
        *count = kDevSlotCount;
    return status;
}

QXR CKeyDevManager::_ReadSerial(IToken* token, char* serial) {
    // Zeroed first so that anything GetSN leaves unwritten reads as terminators; the next-but-one
    // line also forces the final byte to 0.
    std::memset(serial, 0, kDevPathSize);
    IDevice* device = token->GetIDevice();
    const QXR status = device ? device->GetSN(serial, 0) : QXR_INVALID_HANDLE;
    serial[kDevPathSize - 1] = '\0';
    // A successful read that yields an empty serial still counts as failure.
    if (status == QXR_OK && serial[0] == '\0') return QXR_INVALID_DATA;
    for (char* c = serial; *c; ++c)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    return status;
}

std::string CKeyDevManager::SlotDevPath(std::uint32_t index) const {
    return index < kDevSlotCount ? m_devSlots[index].devPath : "";
}

std::string CKeyDevManager::SlotSerial(std::uint32_t index) const {
    return index < kDevSlotCount ? m_devSlots[index].serial : "";
}

std::uint32_t CKeyDevManager::_FindDevSlot(const char* upperPath) const {
    std::uint32_t index = 0;
    while (index < kDevSlotCount && std::strcmp(m_devSlots[index].devPath, upperPath) != 0) ++index;
    return index;
}

void CKeyDevManager::_ClearDevSlot(std::uint32_t index) {
    // Zeroes every field, fileChanges included.
    std::memset(&m_devSlots[index], 0, sizeof(DevSlot));
}

void CKeyDevManager::_ClearAllDevSlots() {
    for (std::uint32_t i = 0; i < kDevSlotCount; ++i) _ClearDevSlot(i);
}
