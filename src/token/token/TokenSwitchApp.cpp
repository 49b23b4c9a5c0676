// Making the token's application the key's current DF again. Several processes share one
// key, and another may have selected another directory or, on a reader, reset the card's
// security state in between; the key's current DF is kept for all of them, of every user,
// in the card facts, and in the record of the device-info cache for the user's other
// libraries. What the facts say after other processes' exchanges is a hint: it may spare
// asking the key for a DF that must be selected anyway, never the selection itself.
#include <cstring>

#include "device/Device.h"
#include "platform/Log.h"
#include "token/token/CallKeyHold.h"
#include "token/token/CardToken.h"
#include "token/token/FormatInfo.h"
#include "token/token/TokenCaches.h"

namespace {

// What IDevice::GetDevType answers beyond the device types is a status.
bool IsDeviceType(std::uint32_t answer) { return answer <= DEVICE_TYPE_SD; }

}  // namespace

// A failed selection is the result: the cached PIN is verified again only in the
// application that was selected, after a reader's selection or when the card has forgotten
// the login. Inside a call the key is held from the check to the call's end, so that no
// other process's selection comes between the check and the commands that rely on it.
QXR CToken::SwitchToCurrentApp(std::uint32_t force, std::uint16_t dfId, std::uint32_t keep) {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    if (const QXR held = HoldKeyForCall(this)) return held;
    m_pDevice->KeepCardStateWith(this);
    const QXR confirmed = _ConfirmSerial();
    if (confirmed != QXR_OK) return confirmed;
    const std::uint16_t target = dfId ? dfId : m_wAppID;
    if (!m_dwKeepCurrent) return QXR_OK;

    const std::uint32_t deviceType = m_pDevice->GetDevType();
    if (!IsDeviceType(deviceType)) return QXR_DEVICE_ERROR;
    const bool restorePIN = !force && deviceType == DEVICE_TYPE_READER;
    if (dfId && keep) m_wAppID = dfId;

    // The key is asked unless the last exchange of any process left its current DF known;
    // another process's word that the target is current is taken only from the key.
    std::uint16_t currentDF = 0;
    QXR status = QXR_OK;
    if (restorePIN || m_pDevice->GetKnownCurrentDF(&currentDF) != QXR_OK ||
        (currentDF == target && !m_pDevice->IsKeyUntouched()))
        status = m_pDevice->GetCurrentDFFid(&currentDF);
    if (status != QXR_OK) return status;
    if (currentDF == target) return _KeepLogin(false);
    QXLOG_INF("  SwitchToCurrentApp. wCurDFFID:0x%04x", currentDF);

    if (currentDF != 0 && currentDF != FID_MF) {
        status = m_pDevice->SelectFile(FID_MF);
        if (status != QXR_OK) {
            QXLOG_INF("  SwitchToCurrentApp. Select MF failed.");
            _RecordCurrentDF(FID_MF);
            return status;
        }
    }
    status = m_pDevice->SelectFile(target);
    // The application is gone from the key: another process deleted or made it anew. The
    // token is stale, and the token manager makes the next caller a fresh one.
    if (status == QXR_SW_FILE_NOT_FOUND && target == m_wAppID) SetRemoved();
    if (status == QXR_OK) status = _RecordCurrentDF(target);
    if (status != QXR_OK) return status;
    return _KeepLogin(restorePIN);
}

QXR CToken::RestoreCardState() { return SwitchToCurrentApp(0, 0, 0); }

// A call that sends nothing holds the key only for a check that the card facts cannot
// answer: an identity still to be confirmed (asked under a hold of its own), a reader, which
// may have been reset, a current DF that is another or that another process's command may
// have moved, or a login the card no longer holds. What the call then reads is the token's
// own; the object list holds the key itself before it reads the key again.
QXR CToken::SwitchToCurrentAppIfMoved() {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    const QXR confirmed = _ConfirmSerial();
    if (confirmed != QXR_OK) return confirmed;
    return _IsCurrentWithoutKey() ? QXR_OK : SwitchToCurrentApp(0, 0, 0);
}

bool CToken::_IsCurrentWithoutKey() {
    if (!m_dwKeepCurrent) return true;
    const std::uint32_t deviceType = m_pDevice->GetDevType();
    if (!IsDeviceType(deviceType) || deviceType == DEVICE_TYPE_READER) return false;
    std::uint16_t currentDF = 0;
    return m_pDevice->GetKnownCurrentDF(&currentDF) == QXR_OK && currentDF == m_wAppID &&
           m_pDevice->IsKeyUntouched() && (!m_dwPINCached || _IsLoginOnCard());
}

// The serial the token was made with may be another user's word, taken from the card
// facts while listing. Before the login, the PIN or any record kept under the serial is
// used, the key is asked once under the call's hold; a key that answers another serial ends
// the token, as a removal does: its slot, sessions, records and caches are the other key's,
// and the token manager makes the next caller a token of the key's own (objects are listed
// after this check).
QXR CToken::_ConfirmSerial() {
    bool replaced = false;
    const QXR status = m_pDevice->ConfirmSerialRecord(&replaced);
    if (status != QXR_OK || !replaced) return status;
    QXLOG_WRN("The key of token %.*s answers another serial.", static_cast<int>(m_dwSerialLength),
              m_szSerial);
    _WipeLogin();
    SetRemoved();
    return QXR_DEVICE_REMOVED;
}

// What the processes of every user of the key know of its security state, read without a
// command: a verification of the user PIN sets it, a logout or a DF selection anywhere
// clears it.
bool CToken::_IsLoginOnCard() const { return m_pDevice->IsPINCached() == 1; }

QXR CToken::_KeepLogin(bool forgotten) {
    if (!m_dwPINCached) return QXR_OK;
    if (!forgotten && _IsLoginOnCard()) return QXR_OK;
    // Refused or perhaps stale, the PIN is not tried again: the sessions say what is true,
    // public, and a login with the caller's PIN works again.
    if (_RestorePINStatus() != QXR_OK) _DropLogin();
    return QXR_OK;
}

QXR CToken::_RecordCurrentDF(std::uint16_t dfId) {
    QXR made = QXR_OK;
    ICache* devInfo = GetDevInfoCache(&made);
    if (!devInfo) return made == QXR_NO_MEMORY ? made : QXR_FAILED;
    return devInfo->SetInfo(reinterpret_cast<const std::uint8_t*>(m_szSerial), m_dwSerialLength,
                            &dfId, QX_CACHE_INFO_APPID);
}

QXR CToken::_RestorePINStatus(std::uint32_t pinType) {
    CSecretBytes<kMaxCachedPINLength + 1> pin;
    std::uint32_t length = kMaxCachedPINLength;
    QXR status = _GetPIN(reinterpret_cast<char*>(pin.Data()), &length);
    if (status != QXR_OK) {
        QXLOG_ERR("  SwitchToCurrentApp#_GetPIN failed! usrv = 0x%08x.\n", status);
        return status;
    }
    pin[length] = '\0';
    status = m_pDevice->VerifyKeptPIN(reinterpret_cast<const char*>(pin.Data()), pinType,
                                      m_qwPINChangeMark);
    if (status == QXR_OK) {
        QXLOG_INF("  SwitchToCurrentApp#RestorePINStatus success! usrv = 0x%08x.\n", status);
    } else if (status == QXR_KEPT_PIN_STALE) {
        QXLOG_INF(
            "  SwitchToCurrentApp#the kept PIN may have been changed: not sent, the login "
            "ends.\n");
    } else {
        QXLOG_ERR("  SwitchToCurrentApp#(*m_pSKeyDevice)->VerifyPIN wrong! usrv = 0x%08x.\n",
                  status);
    }
    return status;
}
