// The device engine's slots: which of the token's three session-key slots an engine
// takes, and the states it writes there for the engines of every process to see.
#include <signal.h>

#include <cerrno>
#include <climits>

#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "softcrypto/SoftSymm.h"
#include "softcrypto/SystemRandom.h"
#include "token/keys/HardSymmBase.h"

namespace {

// A process that is gone can no longer finish its operation. One that cannot be asked
// (another user's) counts as alive; a reused process id only delays the reclaim.
bool ProcessGone(std::uint32_t processId) {
    if (processId == 0 || processId > INT_MAX) return true;
    return ::kill(static_cast<pid_t>(processId), 0) != 0 && errno == ESRCH;
}

}  // namespace

// A free slot first; else, in entry order, any slot whose operation is not running
// somewhere, the loaded and started ones and those left running by a process that is gone.
int CHardSymmBase::_ChooseSlot(const SessionKeyEntry* entries) const {
    for (std::uint32_t i = 0; i < kSessionKeyEntryCount; ++i)
        if (entries[i].state == SESSION_KEY_FREE) return static_cast<int>(i);
    for (std::uint32_t i = 0; i < kSessionKeyEntryCount; ++i) {
        if (entries[i].state != SESSION_KEY_IN_PROGRESS || ProcessGone(entries[i].processId))
            return static_cast<int>(i);
    }
    return kNoSlot;
}

bool CHardSymmBase::_OwnsSlot(const SessionKeyEntry* entries) const {
    return m_nSlot >= 0 && m_nSlot < static_cast<int>(kSessionKeyEntryCount) &&
           entries[m_nSlot].processId == m_dwProcessId && entries[m_nSlot].ownerTag == m_dwOwnerTag;
}

QXR CHardSymmBase::ImportSessionKey(const std::uint8_t* key, bool reimport) {
    static constexpr char kName[] = "CHardSymmBase::ImportSessionKey";
    QXLOG_DBG("Enter %s", kName);
    QXR status = QXR_OK;
    if (!m_bCacheBound)
        status = QXR_KEY_OPERATION_NOT_INITIALIZED;
    else if (!key)
        status = QXR_INVALID_PARAM;
    else
        status = _LoadIntoSlot(key, reimport);
    QXLOG_DBG("Exit %s. usrv = 0x%08x", kName, status);
    return status;
}

// The first import keeps the copy before the token is touched.
QXR CHardSymmBase::_LoadIntoSlot(const std::uint8_t* key, bool reimport) {
    QXR status = reimport ? QXR_OK : _KeepKeyCopy(key);
    if (status != QXR_OK) return status;
    const CScopedLock<IDevice> held(m_pDevice, kSlotHoldWaitMs);
    if (held.Status() == QXR_FAILED) return QXR_FAILED;
    SessionKeyEntry entries[kSessionKeyEntryCount];
    status = m_pCache->GetInfoEx(m_dwRecordOffset, entries, 0);
    if (status != QXR_OK) return status;
    const int slot = _ChooseSlot(entries);
    if (slot == kNoSlot) return QXR_NO_KEY_SLOT;
    if (entries[slot].state != SESSION_KEY_FREE)
        m_pDevice->DestroySessionKey(static_cast<std::uint16_t>(entries[slot].keySlotId));
    std::uint16_t keyId = kNoKeyId;
    status = m_pDevice->ImportSessionKey(0, m_dwAlgId, key, m_dwKeyLen, &keyId);
    if (status != QXR_OK) return status;
    QXLOG_INF("%s : ProcessID : %d, m_wKeyID : %d", "CHardSymmBase::ImportSessionKey",
              static_cast<int>(m_dwProcessId), keyId);
    const SessionKeyEntry entry{m_dwProcessId, m_dwOwnerTag, keyId, SESSION_KEY_LOADED, {}};
    status = m_pCache->UpdateSessionKeyEntry(m_dwRecordOffset, SESSION_KEY_SET, &entry, 0, 0,
                                             static_cast<std::uint32_t>(slot));
    if (status != QXR_OK) {
        m_pDevice->DestroySessionKey(keyId);
        return status;
    }
    m_nSlot = slot;
    m_entry = entry;
    m_wKeyId = keyId;
    return QXR_OK;
}

// The key enciphered under random protection bytes of this engine.
QXR CHardSymmBase::_KeepKeyCopy(const std::uint8_t* key) {
    QXR status = FillSystemRandom(m_protection.Data(), kProtectionSize);
    if (status == QXR_OK)
        status = SoftSymmEncrypt(STD_ALG_3DES_112, m_protection.Data(), kProtectionSize, key,
                                 m_dwKeyLen, m_keyCopy.Data(), nullptr);
    m_dwKeyCopyLen = status == QXR_OK ? m_dwKeyLen : 0;
    return status;
}

QXR CHardSymmBase::SetCurrentSessionKeyFlag(std::uint32_t state, bool destroy) {
    static constexpr char kName[] = "CHardSymmBase::SetCurrentSessionKeyFlag";
    QXLOG_DBG("** Enter %s. dwType:%d", kName, static_cast<int>(state));
    QXR status = QXR_OK;
    if (!m_bCacheBound) {
        status = QXR_KEY_OPERATION_NOT_INITIALIZED;
    } else if (m_nSlot < 0 || m_nSlot >= static_cast<int>(kSessionKeyEntryCount)) {
        status = QXR_KEY_NOT_FOUND;
    } else if (const CScopedLock<IDevice> held(m_pDevice, kSlotHoldWaitMs);
               held.Status() == QXR_FAILED) {
        status = QXR_FAILED;
    } else {
        m_entry.state = static_cast<std::uint8_t>(state);
        status = m_pCache->UpdateSessionKeyEntry(
            m_dwRecordOffset, SESSION_KEY_COMPARE_AND_SET, &m_entry,
            SESSION_KEY_MATCH_PROCESS | SESSION_KEY_MATCH_OWNER, SESSION_KEY_SET_STATE,
            static_cast<std::uint32_t>(m_nSlot));
        if (status == QXR_OK && state == SESSION_KEY_FREE && destroy) {
            status = m_pDevice->DestroySessionKey(m_wKeyId);
            m_wKeyId = kNoKeyId;
        }
    }
    QXLOG_DBG("** Exit %s. usrv = 0x%08x", kName, status);
    return status;
}

// The key stays held until the token has destroyed the key: an engine that found the slot
// free before that would load into a token with no room yet.
QXR CHardSymmBase::_FreeSlot() {
    const QXR status = SetCurrentSessionKeyFlag(SESSION_KEY_FREE, true);
    m_entry = {};
    m_nSlot = kNoSlot;
    m_wKeyId = kNoKeyId;
    return status;
}

// Under the hold of the key, taken by the caller.
QXR CHardSymmBase::_ReclaimSlot() {
    SessionKeyEntry entries[kSessionKeyEntryCount];
    QXR status = m_pCache->GetInfoEx(m_dwRecordOffset, entries, 0);
    if (status != QXR_OK || _OwnsSlot(entries)) return status;
    CSecretBytes<kSymmMaxKeyLength> key;
    std::uint32_t length = key.Size();
    status = GetKey(key.Data(), &length);
    return status == QXR_OK ? ImportSessionKey(key.Data(), true) : status;
}
