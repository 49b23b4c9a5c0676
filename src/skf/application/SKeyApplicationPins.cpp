// The PINs of an application: verifying, changing, unblocking and reading them, and the
// login the handle keeps. The card answers a wrong PIN with 63Cx (x tries left, 63C0 for the
// last) and a locked one with 6983; either is the caller's answer, logged below the error
// level.
#include <cstring>

#include "device/DeviceInterface.h"
#include "skf/application/ProcessUserLogins.h"
#include "skf/application/SKeyApplication.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// The card's answer to a wrong administrator PIN in an unblock.
constexpr QXR kSWUnblockAdminPINWrong = 0xC0006988;

// Only the two SKF PIN types pass. VerifyPIN, ChangePIN and GetPINInfo check it before touching
// the card; UnblockPIN takes no type.
bool IsPINType(ULONG ulPinType) { return ulPinType == ADMIN_TYPE || ulPinType == USER_TYPE; }

// Any type other than USER_TYPE maps to the card's SO PIN, so callers must check IsPINType first.
std::uint32_t CardPINType(ULONG ulPinType) {
    return ulPinType == USER_TYPE ? PIN_TYPE_USER : PIN_TYPE_SO;
}

// The wrong-PIN answers that still carry tries: statuses above the no-tries status, up to the one
// whose low four bits are all set. The no-tries status is handled on its own branch by each
// caller.
bool IsWrongPIN(QXR status) { return status > QXR_SW_PIN_NO_TRIES && status <= 0xC00063CF; }

bool IsLockedPIN(QXR status) { return status == QXR_SW_AUTH_BLOCKED || status == QXR_PIN_LOCKED; }

// The tries left sit in the low four bits of a wrong-PIN status, so a status ending in 3 reports 3
// tries.
ULONG TriesLeft(QXR status) { return status & 0x0F; }

}  // namespace

// Called only after the card accepted the PIN. The login type is set first, so a failure to keep
// the PIN still leaves the handle logged in as that type, and the failure status goes back to the
// caller. pinChangeMark is stored with the PIN and handed to the card when the kept PIN is
// verified again on a DF switch.
QXR CSKeyApplication::_RecordLogin(ULONG ulPinType, const char* szPin,
                                   std::uint64_t pinChangeMark) {
    _SetLoginType(static_cast<SKFLoginType>(ulPinType));
    // Only a user login is restored; an administrator's ends the use of the kept PIN.
    if (ulPinType != USER_TYPE) {
        // An administrator login forgets any kept user PIN, so _HasKeptUserLogin answers false and
        // no switch restores a login.
        m_keptPIN.Forget();
        return QXR_OK;
    }
    // The length comes from strlen, so szPin must be NUL-terminated.
    const QXR usrv =
        m_keptPIN.Keep(szPin, static_cast<std::uint32_t>(std::strlen(szPin)), pinChangeMark);
    if (usrv != QXR_OK) {
        // A half-kept PIN is dropped so that no later restore sends it.
        m_keptPIN.Forget();
        SKF_LOG(LOG_ERR, "_SetPIN failed. usrv = 0x%08x. ulPinType = %d", usrv, ulPinType);
        return usrv;
    }
    SKF_LOG(LOG_DBG, "_SetPIN success!ulPinType = %d", ulPinType);
    return usrv;
}

// Maps the card's answer to a status and a tries count. On success the login is recorded and the
// card's counter is reported. A wrong PIN gives QXR_PIN_INCORRECT with the tries taken from the
// status. No tries left gives QXR_PIN_LOCKED. The card's own locked statuses pass through
// unchanged. Anything else becomes QXR_DEVICE_ERROR. *pulRemaining is written on every failure
// path.
QXR CSKeyApplication::VerifyPIN(ULONG ulPinType, const char* szPin, ULONG* pulRemaining) {
    QXR usrv = QXR_OK;
    SKF_LOG(LOG_DBG, "  Enter %s. dwPinType:%d", "CSKeyApplication::VerifyPIN", ulPinType);
    const auto exitLine = [&] {
        SKF_LOG(LOG_DBG, "  Exit %s. ulResult = 0x%08x", "CSKeyApplication::VerifyPIN", usrv);
        return usrv;
    };
    if (!IsPINType(ulPinType)) {
        SKF_LOG(LOG_ERR, "ConvertPINType failed. ulPinType = %d", ulPinType);
        usrv = QXR_INVALID_PIN_TYPE;
        return exitLine();
    }
    IDevice* card = GetSKDevice()->GetIDevice();
    // The mark is read before the verification, so the kept PIN is paired with the PIN state the
    // card had when it accepted it.
    const std::uint64_t pinChangeMark = card->PINChangeMark(CardPINType(ulPinType));
    usrv = card->VerifyPIN(szPin, CardPINType(ulPinType));
    if (usrv == QXR_OK) {
        // The card took the PIN: the login stands whatever the count below answers.
        usrv = _RecordLogin(ulPinType, szPin, pinChangeMark);
        // What stopped container creations and deletions left goes, now that the user may
        // delete it.
        if (usrv == QXR_OK && ulPinType == USER_TYPE) _GiveBackUnfinishedContainers();
        // A failed counter read leaves *pulRemaining as the caller set it and does not change the
        // returned status.
        std::uint32_t remaining = 0;
        const QXR count = card->GetPinTryCounter(&remaining, CardPINType(ulPinType));
        if (count == QXR_OK) {
            *pulRemaining = remaining;
        } else {
            SKF_LOG(LOG_ERR, "VerifyPIN-GetPinTryCounter failed. usrv = 0x%08x. ulPinType = %d",
                    count, ulPinType);
        }
        return exitLine();
    }
    if (IsWrongPIN(usrv)) {
        *pulRemaining = TriesLeft(usrv);
        SKF_LOG(LOG_INF, "VerifyPIN failed. Pin is incorrect! ulPinType = %d", ulPinType);
        usrv = QXR_PIN_INCORRECT;
    } else if (usrv == QXR_SW_PIN_NO_TRIES) {
        *pulRemaining = 0;
        SKF_LOG(LOG_INF, "VerifyPIN failed. Pin is locked! ulPinType = %d", ulPinType);
        usrv = QXR_PIN_LOCKED;
    } else if (IsLockedPIN(usrv)) {
        *pulRemaining = 0;
        SKF_LOG(LOG_INF, "VerifyPIN failed. Pin is locked! usrv = 0x%08x, ulPinType = %d", usrv,
                ulPinType);
    } else {
        *pulRemaining = 0;
        SKF_LOG(LOG_ERR, "VerifyPIN failed(UnexpectError). usrv = 0x%08x. ulPinType = %d", usrv,
                ulPinType);
        // Any other card answer becomes a device error; the raw status appears only in the log.
        usrv = QXR_DEVICE_ERROR;
    }
    return exitLine();
}

// Handles the card's answer as VerifyPIN does, except that statuses it does not recognise return
// unchanged and leave *pulRemaining unwritten.
QXR CSKeyApplication::ChangePIN(ULONG ulPinType, const char* szOldPin, const char* szNewPin,
                                ULONG* pulRemaining) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::ChangePIN", &usrv);
    if (!IsPINType(ulPinType)) {
        SKF_LOG(LOG_ERR, "ConvertPINType failed. ulPinType=%d", ulPinType);
        return usrv = QXR_INVALID_PIN_TYPE;
    }
    IDevice* card = GetSKDevice()->GetIDevice();
    usrv = card->ChangePIN(szOldPin, szNewPin, CardPINType(ulPinType));
    if (usrv == QXR_OK) {
        // The card has the new PIN: a kept user PIN must be the new one before anything else.
        if (ulPinType == USER_TYPE && m_keptPIN.IsKept()) {
            usrv = m_keptPIN.Keep(szNewPin, static_cast<std::uint32_t>(std::strlen(szNewPin)),
                                  card->PINChangeMark(PIN_TYPE_USER));
            // If the new PIN cannot be kept, the old one is forgotten too, because the card would
            // now refuse it on a restore. The error is returned even though the card's change
            // succeeded.
            if (usrv != QXR_OK) {
                m_keptPIN.Forget();
                SKF_LOG(LOG_ERR, "_SetPIN failed. usrv = 0x%08x. ulPinType = %d", usrv, ulPinType);
            }
        }
        std::uint32_t remaining = 0;
        const QXR count = card->GetPinTryCounter(&remaining, CardPINType(ulPinType));
        if (count == QXR_OK) {
            *pulRemaining = remaining;
        } else {
            SKF_LOG(LOG_ERR, "GetPinTryCounter failed. usrv = 0x%08x ", count);
        }
        return usrv;
    }
    if (IsWrongPIN(usrv)) {
        *pulRemaining = TriesLeft(usrv);
        SKF_LOG(LOG_INF, "ChangePIN failed.Pin is incorrect! ulPinType = %d", ulPinType);
        usrv = QXR_PIN_INCORRECT;
    } else if (usrv == QXR_SW_PIN_NO_TRIES) {
        *pulRemaining = 0;
        SKF_LOG(LOG_INF, "ChangePIN failed.Pin is locked! ulPinType = %d", ulPinType);
        usrv = QXR_PIN_LOCKED;
    } else if (IsLockedPIN(usrv)) {
        *pulRemaining = 0;
        SKF_LOG(LOG_INF, "ChangePIN failed. Pin is locked! usrv = 0x%08x", usrv);
    }
    return usrv;
}

// The administrator PIN authorises setting a new user PIN. The counter reported on success, and on
// the no-tries and locked paths, is the administrator's (PIN_TYPE_SO).
QXR CSKeyApplication::UnblockPIN(const char* szAdminPin, const char* szNewUserPin,
                                 ULONG* pulRemaining) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::UnblockPIN", &usrv);
    IDevice* card = GetSKDevice()->GetIDevice();
    usrv = card->UnblockPIN(szAdminPin, szNewUserPin);
    if (usrv == QXR_OK) {
        std::uint32_t remaining = 0;
        const QXR count = card->GetPinTryCounter(&remaining, PIN_TYPE_SO);
        if (count == QXR_OK) {
            *pulRemaining = remaining;
        } else {
            SKF_LOG(LOG_ERR, "GetPinTryCounter failed. usrv = 0x%08x ", count);
        }
        return usrv;
    }
    if (IsWrongPIN(usrv)) {
        *pulRemaining = TriesLeft(usrv);
        SKF_LOG(LOG_INF, "UnlockPIN failed. AdminPin is incorrect!");
        usrv = QXR_PIN_INCORRECT;
    } else if (usrv == QXR_SW_PIN_NO_TRIES) {
        *pulRemaining = 0;
        SKF_LOG(LOG_INF, "UnlockPIN failed. AdminPin is locked!");
        usrv = QXR_PIN_LOCKED;
    } else if (IsLockedPIN(usrv)) {
        *pulRemaining = 0;
        SKF_LOG(LOG_INF, "UnlockPIN failed. AdminPin is locked! usrv = 0x%08x", usrv);
    } else if (usrv == kSWUnblockAdminPINWrong) {
        // This card answer carries no tries count, so the administrator PIN's remaining tries are
        // read from the card; a failed read reports 0.
        PINInfo info;
        *pulRemaining = card->GetPINInfo(&info, false) == QXR_OK ? info.remainingTries : 0;
        SKF_LOG(LOG_INF, "UnlockPIN failed. AdminPin is incorrect! usrv = %08x", usrv);
        usrv = QXR_PIN_INCORRECT;
    } else {
        // Other statuses return as the card gave them and leave *pulRemaining unwritten.
        SKF_LOG(LOG_ERR, "UnlockPIN failed. usrv = %08x", usrv);
    }
    return usrv;
}

QXR CSKeyApplication::GetPINInfo(ULONG ulPinType, ULONG* pulMaxRetry, ULONG* pulRemaining,
                                 BOOL* pbDefault) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::GetPINInfo", &usrv);
    if (!IsPINType(ulPinType)) {
        SKF_LOG(LOG_ERR, "ConvertPINType failed. ulPinType = %d", ulPinType);
        return usrv = QXR_INVALID_PIN_TYPE;
    }
    PINInfo info;
    // The second argument selects the user PIN's information; false gives the administrator's.
    // *pbDefault is TRUE only when the card reports the PIN as never changed.
    usrv = GetSKDevice()->GetIDevice()->GetPINInfo(&info, ulPinType == USER_TYPE);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetPINInfo failed. usrv = 0x%08x, ulPinType = %d", usrv, ulPinType);
        return usrv;
    }
    *pulMaxRetry = info.maxTries;
    *pulRemaining = info.remainingTries;
    *pbDefault = info.changed == 0 ? TRUE : FALSE;
    return usrv;
}

// The card's secure state is cleared first. Only when that succeeds are the process-wide login
// record and this handle's login dropped, so a failed clear leaves both as they were.
QXR CSKeyApplication::ClearSecureState() {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::ClearSecureState", &usrv);
    usrv = GetSKDevice()->GetIDevice()->ClearSecureState();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ClearSecueState failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    CProcessUserLogins::GetInstance().LogOut(this);
    _DropLogin();
    return usrv;
}
