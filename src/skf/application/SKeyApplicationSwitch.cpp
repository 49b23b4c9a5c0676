// Making the application's DF the key's current DF again before each call works on it.
// The card facts that every process of every user of the key keeps tell the DF the last
// exchange left current and whether the card holds the user's login; after another
// process's exchange they are hints that may make this one select, never spare a selection
// (the key is asked then). A reader is always asked, since a reader may have been reset.
// Selecting the DF again ends the card's login, which the kept user PIN then restores, on
// every kind of key, unless it may be stale; so does a login another process ended. A call
// that sends the caller's own PIN restores nothing first. The caller holds the key from this
// check to the end of its call.
#include "device/DeviceInterface.h"
#include "skf/application/SKeyApplication.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "skf/frame/StatusMap.h"

namespace {

// What IDevice::GetDevType answers beyond the device types is a status.
bool IsDeviceType(std::uint32_t answer) { return answer <= DEVICE_TYPE_SD; }

// The card refused the PIN or has locked it.
// The card's refusal of a selection says the application is not there; a key another
// process kept past the wait, or one that did not answer, says nothing of it.
ULONG SelectionFailure(QXR status) {
    return IsCardStatus(status) ? SAR_APPLICATION_NOT_EXISTS : ConvertUsrvToSAR(status);
}

bool IsPINRefused(QXR status) {
    return (status & 0xFFFFFFF0) == QXR_SW_PIN_NO_TRIES || status == QXR_SW_AUTH_BLOCKED ||
           status == QXR_PIN_LOCKED;
}

}  // namespace

ULONG CSKeyApplication::SwitchToCurrent(std::uint32_t, bool bAskCard, SKFKeptLogin keptLogin) {
    ULONG ulResult = SAR_OK;
    CSKFMethodLines lines("CSKeyApplication::SwitchToCurrent", &ulResult);
    if (!IsOpen()) {
        SKF_LOG(LOG_ERR, "CSKeyApplication is not open.");
        return ulResult = SAR_APPLICATION_NOT_EXISTS;
    }
    if ((ulResult = _CheckStillInDirectory()) != SAR_OK) return ulResult;
    CSKeyDevice* device = GetSKDevice();
    IDevice* card = device->GetIDevice();
    m_keptLoginOfSwitch = keptLogin;
    card->KeepCardStateWith(this);
    const std::uint32_t deviceType = card->GetDevType();
    if (!IsDeviceType(deviceType)) return ulResult = QXR_DEVICE_ERROR;

    std::uint16_t currentDF = 0;
    if (bAskCard || deviceType == DEVICE_TYPE_READER ||
        card->GetKnownCurrentDF(&currentDF) != QXR_OK ||
        (currentDF == m_wAppID && !card->IsKeyUntouched())) {
        const QXR usrv = card->GetCurrentDFFid(&currentDF);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "GetCurrentDFFid Failed! usrv = 0x%08x, AppName : %s", usrv,
                    GetAppName());
            return ulResult = SelectionFailure(usrv);
        }
    }
    if (currentDF == m_wAppID) {
        if ((ulResult = _CheckIdentity()) != SAR_OK) return ulResult;
        return ulResult = keptLogin == SKFKeptLogin::Restore ? _KeepUserLogin() : QXR_OK;
    }

    SKF_LOG(LOG_INF, "Switch to 0x%04x", m_wAppID);
    if (currentDF != 0 && currentDF != FID_MF) {
        const QXR usrv = card->SelectFile(FID_MF);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "SelectFile MF Failed! usrv = 0x%08x, AppName : %s",
                    device->SetAppIDInShareMemory(FID_MF), GetAppName());
            return ulResult = SelectionFailure(usrv);
        }
    }
    QXR usrv = card->SelectFile(m_wAppID);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "SelectFile %04x Failed! usrv = 0x%08x, AppName : %s", m_wAppID, usrv,
                GetAppName());
        // The card stays in the MF: no process may trust the DF recorded before.
        device->SetAppIDInShareMemory(FID_MF);
        if (usrv == QXR_SW_APP_LOCKED) {
            SKF_LOG(LOG_ERR, "SelectFile %04x Failed! ulResult = 0x%08x", m_wAppID, SAR_PIN_LOCKED);
            return ulResult = SAR_PIN_LOCKED;
        }
        return ulResult = SelectionFailure(usrv);
    }
    // Checked before the kept PIN goes to the card: it is no PIN of an application made again.
    if ((ulResult = _CheckIdentity()) != SAR_OK) {
        device->SetAppIDInShareMemory(m_wAppID);
        return ulResult;
    }
    if (keptLogin == SKFKeptLogin::Restore && _HasKeptUserLogin() &&
        (usrv = _RestoreUserLogin()) != QXR_OK)
        return ulResult = usrv;
    usrv = device->SetAppIDInShareMemory(m_wAppID);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "SetInfo MF failed. ulResult=0x%08x", usrv);
    return ulResult = usrv;
}

QXR CSKeyApplication::RestoreCardState() {
    return SwitchToCurrent(0, true, m_keptLoginOfSwitch) == SAR_OK ? QXR_OK : QXR_FAILED;
}

bool CSKeyApplication::_HasKeptUserLogin() const {
    return m_nLoginType == SKF_LOGIN_USER && m_keptPIN.IsKept();
}

// In the application's DF: the login another process ended is restored.
QXR CSKeyApplication::_KeepUserLogin() {
    if (!_HasKeptUserLogin() || GetSKDevice()->GetIDevice()->IsPINCached() == 1) return QXR_OK;
    return _RestoreUserLogin();
}

QXR CSKeyApplication::_RestoreUserLogin() {
    CSecretBytes<kMaxKeptPINLength + 1> pin;
    std::uint32_t length = kMaxKeptPINLength;
    QXR usrv = m_keptPIN.Get(reinterpret_cast<char*>(pin.Data()), &length);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "%s:%d : _GetPIN failed! usrv = 0x%08x.\n", __FILE__, __LINE__, usrv);
        return usrv;
    }
    usrv = GetSKDevice()->GetIDevice()->VerifyKeptPIN(reinterpret_cast<const char*>(pin.Data()),
                                                      USER_TYPE, m_keptPIN.PINChangeMark());
    // The handle answers as a logged-out one, and its program logs in again.
    if (usrv == QXR_KEPT_PIN_STALE) {
        _DropLogin();
        return QXR_OK;
    }
    if (usrv == QXR_OK) {
        SKF_LOG(LOG_DBG, "%s:%d : (*m_pSKeyDevice)->VerifyPIN success! usrv = 0x%08x.\n", __FILE__,
                __LINE__, usrv);
        return usrv;
    }
    SKF_LOG(LOG_ERR, "%s:%d : (*m_pSKeyDevice)->VerifyPIN wrong! usrv = 0x%08x.\n", __FILE__,
            __LINE__, usrv);
    // The PIN was changed elsewhere: trying it again would only use up the card's tries.
    if (IsPINRefused(usrv)) _DropLogin();
    return usrv;
}
