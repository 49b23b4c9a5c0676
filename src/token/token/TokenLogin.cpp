// User and security-officer login on the token, logout and PIN changes, and the login
// state that the processes of one key share in the in-process store.
//
// The cached PIN is the user PIN only while the PIN-cached flag is set: an SO login
// caches the SO PIN and clears the flag, so that restoring a login never sends the SO PIN
// as the user PIN. A wrong PIN at login clears the card's security state and so ends every
// login; a PIN change the card refuses keeps the login when the cached PIN restores it, which
// a wrong old PIN forbids: it left the try counter below its maximum.
#include <cstring>

#include "device/DeviceInterface.h"
#include "device/DeviceRecords.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/Log.h"
#include "platform/SecureMemory.h"
#include "token/container/IContainer.h"
#include "token/session/ISession.h"
#include "token/token/CardToken.h"

namespace {

// Stored login states: what another process of the key reads.
constexpr std::uint32_t kStoredUserLoggedIn = 2;
constexpr std::uint32_t kStoredSOLoggedIn = 1;
constexpr std::uint32_t kStoredNobody = 0;

CK_STATE StateOf(ISession* session) {
    CK_SESSION_INFO info{};
    session->GetSessionInfo(&info);
    return info.state;
}

bool IsUserState(CK_STATE state) {
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

CK_RV LoginRuleAnswer(CK_STATE state, std::uint32_t userType) {
    if (userType == CKU_USER) {
        if (IsUserState(state)) return CKR_USER_ALREADY_LOGGED_IN;
        if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        return CKR_OK;
    }
    if (userType == CKU_SO) {
        if (IsUserState(state)) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ALREADY_LOGGED_IN;
        return CKR_OK;
    }
    return CKR_USER_TYPE_INVALID;
}

// A wrong or blocked PIN as PKCS#11 says it; CKR_OK for any other result.
CK_RV PinFaultAnswer(QXR status) {
    switch (PinVerifyStatus(status)) {
        case QXR_PIN_LOCKED:
            return CKR_PIN_LOCKED;
        case QXR_PIN_INCORRECT:
            return CKR_PIN_INCORRECT;
        default:
            return CKR_OK;
    }
}

}  // namespace

CK_RV CToken::Login(ISession* session, std::uint32_t userType, const char* pin,
                    std::uint32_t pinLength) {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    if (!session || !pin || pinLength == 0) return CKR_ARGUMENTS_BAD;
    // A login this process believes in stands without a command: the card has no way to say
    // whether it still holds it but a verification, which a kept PIN must not spend. What the
    // card forgot unseen, the next private call's recovery restores.
    CK_RV rv = LoginRuleAnswer(StateOf(session), userType);
    if (rv == CKR_OK && userType == CKU_SO && _HasReadOnlySession())
        rv = CKR_SESSION_READ_ONLY_EXISTS;
    if (rv != CKR_OK) return rv;

    // The user PIN is there exactly when the key is formatted; the verification itself tells
    // of a key that went, so the token information is not asked for.
    if (userType == CKU_USER && !m_dwInitialized) return CKR_USER_PIN_NOT_INITIALIZED;
    if (pinLength < kMinCachedPINLength || pinLength > kMaxCachedPINLength)
        return CKR_PIN_LEN_RANGE;

    CSecretBytes<kMaxCachedPINLength + 1> text;
    std::memcpy(text.Data(), pin, pinLength);
    // Taken before the PIN goes: a change that comes between makes the PIN stale, never one
    // that went before it fresh.
    const std::uint32_t pinType = userType == CKU_USER ? PIN_TYPE_USER : PIN_TYPE_SO;
    const std::uint64_t pinChangeMark = m_pDevice->PINChangeMark(pinType);
    const QXR verified = m_pDevice->VerifyPIN(reinterpret_cast<const char*>(text.Data()), pinType);
    if (verified != QXR_OK) {
        _EndLogin();
        // No user PIN in an application whose making stopped part way.
        if (userType == CKU_USER && IsNoPINYet(verified)) return CKR_USER_PIN_NOT_INITIALIZED;
        if (const CK_RV fault = PinFaultAnswer(verified)) return fault;
        return verified == QXR_DEVICE_ERROR ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
    }

    // Kept before the steps below, whose commands may find the card's login to restore: the
    // PIN kept until now may be another one.
    const QXR saved = _SavePIN(pin, pinLength);
    m_qwPINChangeMark = pinChangeMark;
    if (saved != QXR_OK)
        QXLOG_ERR("  _SavePIN failed. usrv = 0x%08x. ulPinType = %d", saved, userType);
    SetLoginStateCached(userType);
    if (userType == CKU_USER) {
        _SetSessionsLoginState(TOKEN_LOGIN_USER);
        m_dwPINCached = 1;
        // The files of private data objects open to the user now.
        if (m_bPrivateDataUnread) {
            const QXR listed = _EnumTokenObject(false);
            if (listed != QXR_OK) QXLOG_ERR("  _EnumTokenObject failed. usrv = 0x%08x.", listed);
        }
        // The files a process stopped while making a container left go, now that the user
        // may delete them.
        const QXR givenBack = IContainer::GiveBackUnfinishedIContainers(this);
        if (givenBack != QXR_OK)
            QXLOG_ERR("  GiveBackUnfinishedIContainers failed. usrv = 0x%08x.", givenBack);
    } else {
        m_dwPINCached = 0;
        _SetSessionsLoginState(TOKEN_LOGIN_SO);
    }
    if (userType == CKU_SO) _HandSOPinToSessions(pin, pinLength, session);
    return CKR_OK;
}

CK_RV CToken::Logout(ISession* session) {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    if (!session) return CKR_ARGUMENTS_BAD;
    if (m_dwLoginState == TOKEN_LOGIN_NONE) return CKR_USER_NOT_LOGGED_IN;
    _EndLogin();
    return CKR_OK;
}

QXR CToken::SetPIN(const char* oldPin, const char* newPin, std::uint32_t pinType) {
    if (!oldPin || !newPin) return QXR_INVALID_PARAM;
    const QXR status = m_pDevice->ChangePIN(oldPin, newPin, pinType);
    if (status != QXR_OK) {
        // A wrong old PIN costs its try and ends the login: sending the kept PIN would hide it.
        const CK_RV fault = PinFaultAnswer(status);
        if (fault)
            _EndLogin();
        else
            _KeepLoginAfterRefusal();
        return fault ? static_cast<QXR>(fault) : status;
    }
    SetLoginStateCached(pinType ? CKU_USER : CKU_SO);
    const auto length = static_cast<std::uint32_t>(std::strlen(newPin));
    // The call holds the key: no other change came after this one.
    const std::uint64_t pinChangeMark = m_pDevice->PINChangeMark(pinType);
    if (pinType) {
        const QXR saved = _SavePIN(newPin, length);
        m_qwPINChangeMark = pinChangeMark;
        if (saved != QXR_OK) {
            QXLOG_ERR("_SetPIN failed. usrv = 0x%08x. ulPinType = %d", saved, pinType);
            return saved;
        }
        QXLOG_DBG("_SetPIN success!ulPinType = %d", pinType);
        return QXR_OK;
    }
    if (m_dwLoginState == TOKEN_LOGIN_SO) {
        const QXR saved = _SavePIN(newPin, length);
        m_qwPINChangeMark = pinChangeMark;
        if (saved != QXR_OK)
            QXLOG_ERR("_SetPIN failed. usrv = 0x%08x. ulPinType = %d", saved, pinType);
        _HandSOPinToSessions(newPin, length, nullptr);
    }
    return QXR_OK;
}

void CToken::_HandSOPinToSessions(const char* pin, std::uint32_t length, ISession* except) {
    const auto sessions = m_sessions.Read();
    for (ISession* session : *sessions)
        if (session != except && !session->IsLeftByAParentsThread())
            session->Login(kLoginRememberOnly | CKU_SO, reinterpret_cast<const CK_UTF8CHAR*>(pin),
                           length);
}

void CToken::_EndLogin() {
    m_pDevice->ClearSecureState();
    _DropLogin();
}

void CToken::_KeepLoginAfterRefusal() {
    const bool restorable = (m_dwLoginState == TOKEN_LOGIN_USER && m_dwPINCached) ||
                            (m_dwLoginState == TOKEN_LOGIN_SO && m_dwPINLength);
    const std::uint32_t pinType = m_dwLoginState == TOKEN_LOGIN_SO ? PIN_TYPE_SO : PIN_TYPE_USER;
    if (restorable && _RestorePINStatus(pinType) == QXR_OK) return;
    _EndLogin();
}

void CToken::_DropLogin() {
    IInProcessSharedPreference* logins = GetIInProcessSharedPreference(0);
    const std::uint32_t stored = kStoredNobody;
    if (logins)
        logins->Set(reinterpret_cast<const std::uint8_t*>(m_szSerial), m_dwSerialLength, m_wAppID,
                    &stored);
    _WipeLogin();
}

void CToken::_WipeLogin() {
    m_dwPINCached = 0;
    SecureZeroMemory(m_cachedPIN.Data(), m_cachedPIN.Size());
    m_dwPaddedPINLength = 0;
    m_dwPINLength = 0;
    _SetSessionsLoginState(TOKEN_LOGIN_NONE);
    _ForgetPrivateDataObjects();
}

int CToken::IsLoggedInCached(std::uint32_t userType) {
    IInProcessSharedPreference* logins = GetIInProcessSharedPreference(0);
    if (!logins || (userType != CKU_USER && userType != CKU_SO)) return 0;
    std::uint32_t stored = kStoredNobody;
    if (logins->Get(reinterpret_cast<const std::uint8_t*>(m_szSerial), m_dwSerialLength, m_wAppID,
                    m_pDevice, &stored) != QXR_OK)
        return 0;
    return stored == (userType == CKU_USER ? kStoredUserLoggedIn : kStoredSOLoggedIn) ? 1 : 0;
}

QXR CToken::SetLoginStateCached(std::uint32_t userType) {
    IInProcessSharedPreference* logins = GetIInProcessSharedPreference(0);
    if (!logins) return QXR_FAILED;
    const std::uint32_t stored = userType == CKU_USER ? kStoredUserLoggedIn : kStoredSOLoggedIn;
    return logins->Set(reinterpret_cast<const std::uint8_t*>(m_szSerial), m_dwSerialLength,
                       m_wAppID, &stored);
}

QXR CToken::ClearLoginState(std::uint32_t remove) {
    const QXR cleared = m_pDevice->ClearSecureState();
    IInProcessSharedPreference* logins = GetIInProcessSharedPreference(0);
    if (!logins) return cleared != QXR_OK ? cleared : QXR_FAILED;
    const auto* key = reinterpret_cast<const std::uint8_t*>(m_szSerial);
    if (remove) {
        logins->Remove(key, m_dwSerialLength, m_wAppID);
        return cleared;
    }
    const std::uint32_t stored = kStoredNobody;
    const QXR status = logins->Set(key, m_dwSerialLength, m_wAppID, &stored);
    return cleared != QXR_OK ? cleared : status;
}
