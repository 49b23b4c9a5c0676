// A session's login state as its token reports it, and the login, logout and PIN changes
// that go through it.
#include <algorithm>
#include <cstdint>

#include "device/DeviceInterface.h"
#include "platform/Log.h"
#include "token/session/Session.h"
#include "token/token/IToken.h"

namespace {

// PIN text with room for its terminator.
using CPinText = CSecretBytes<kMaxSessionPINLength + 1>;

// A PIN must be non-null and between kMinSessionPINLength and kMaxSessionPINLength bytes. InitPIN
// and SetPIN test this before copying, which keeps CopyPINText inside its buffer.
bool IsPINLengthInRange(const CK_UTF8CHAR* pin, CK_ULONG length) {
    return pin && length >= kMinSessionPINLength && length <= kMaxSessionPINLength;
}

void CopyPINText(const CK_UTF8CHAR* pin, CK_ULONG length, CPinText* text) {
    // Copies exactly length bytes and writes no terminator itself; CPinText's one byte beyond
    // kMaxSessionPINLength is what is left after the longest PIN.
    std::copy_n(pin, length, text->Data());
}

}  // namespace

CK_RV CSession::Login(CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG pinLength) {
    QXLOG_DBG("Enter %s. userType = 0x%08x", "CSession::Login", static_cast<unsigned>(userType));
    // The token takes a 32-bit length, so longer lengths are refused before the narrowing casts
    // below.
    if (pinLength > UINT32_MAX) return CKR_PIN_LEN_RANGE;
    // Only the masked bits are recorded as the user type and passed to the token. When the
    // kLoginRememberOnly bit is set, the token login is skipped and the session only records the
    // type, plus the PIN for an SO.
    const CK_USER_TYPE type = userType & 0x7F;
    CK_RV rv = CKR_OK;
    if (!(userType & kLoginRememberOnly)) {
        rv = m_pIToken->Login(this, static_cast<std::uint32_t>(type),
                              reinterpret_cast<const char*>(pin),
                              static_cast<std::uint32_t>(pinLength));
        // An already logged-in token is returned to the caller as is, without recording the user
        // type or saving a PIN.
        if (rv == CKR_USER_ALREADY_LOGGED_IN) {
            QXLOG_INF("CSession::Login: the token is logged in already; the login stands.");
            return rv;
        }
        if (rv != CKR_OK) {
            QXLOG(rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED ? LOG_INF : LOG_ERR,
                  "m_pIToken->Login Failed. rv = 0x%08x", static_cast<unsigned>(rv));
            return rv;
        }
    }
    m_dwUserType = type;
    // Only an SO login keeps its PIN, bound to the token's current device, and InitPIN reads it
    // back with GetPin. If SavePin fails, its error is returned after m_dwUserType has already
    // become CKU_SO.
    if (type == CKU_SO) {
        m_soPin.pDevice = m_pIToken->GetIDevice();
        rv = SavePin(pin, static_cast<std::uint32_t>(pinLength));
        if (rv != QXR_OK) {
            QXLOG_ERR("SavePin Failed. rv = 0x%08x", static_cast<unsigned>(rv));
            return rv;
        }
    }
    QXLOG_DBG("Exit %s. rv = 0x%08x", "CSession::Login", static_cast<unsigned>(rv));
    return rv;
}

CK_RV CSession::Logout() {
    QXLOG_DBG("Enter %s. ", "CSession::Logout");
    // The SO PIN copy and the user type are reset before the token is asked, so they are cleared
    // even when the token logout fails.
    _ClearSOPinRecord();
    m_dwUserType = CKU_USER;
    const CK_RV rv = m_pIToken->Logout(this);
    // Nobody logged in is the caller's answer.
    if (rv != CKR_OK)
        QXLOG(rv == CKR_USER_NOT_LOGGED_IN ? LOG_INF : LOG_ERR,
              "m_pIToken->Logout Failed. rv = 0x%08x", static_cast<unsigned>(rv));
    QXLOG_DBG("Exit %s. rv = 0x%08x", "CSession::Logout", static_cast<unsigned>(rv));
    return rv;
}

// Whoever is not the security officer has no use for the SO PIN, so every other state
// wipes this session's copy; a public session acts for the user.
CK_RV CSession::SetLoginState(std::uint32_t loginState) {
    const bool readWrite = _IsReadWrite();
    // State 0 is public, 1 user and 2 SO. Each takes its RW or RO form from the session's
    // CKF_RW_SESSION flag, and an SO state on a read-only session is refused.
    switch (loginState) {
        case 0:
            m_sessionInfo.state = readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
            m_dwUserType = CKU_USER;
            _ClearSOPinRecord();
            return CKR_OK;
        case 1:
            m_sessionInfo.state = readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
            m_dwUserType = CKU_USER;
            _ClearSOPinRecord();
            return CKR_OK;
        case 2:
            if (!readWrite) return CKR_ARGUMENTS_BAD;
            m_sessionInfo.state = CKS_RW_SO_FUNCTIONS;
            m_dwUserType = CKU_SO;
            // Unlike the other states, the SO state keeps any saved PIN and only binds it to the
            // token's current device.
            m_soPin.pDevice = m_pIToken->GetIDevice();
            return CKR_OK;
        default:
            return CKR_ARGUMENTS_BAD;
    }
}

CK_RV CSession::InitPIN(const CK_UTF8CHAR* pin, CK_ULONG pinLength) {
    if (!pin) return CKR_ARGUMENTS_BAD;
    // Only an RW SO session may set the user PIN. The SO PIN saved at login is read back to
    // authorise the unblock.
    if (m_sessionInfo.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    if (!IsPINLengthInRange(pin, pinLength)) return CKR_PIN_LEN_RANGE;
    CPinText soPin;
    std::uint32_t soPinLength = kMaxSessionPINLength;
    // soPinLength starts at the buffer's capacity less its terminator byte.
    QXR status = GetPin(soPin.Data(), &soPinLength);
    if (status != QXR_OK) return status;
    CPinText newPin;
    CopyPINText(pin, pinLength, &newPin);
    IDevice* device = m_pIToken->GetIDevice();
    if (!device) return QXR_DEVICE_REMOVED;
    // An SO PIN that may be stale ends the SO's login unsent, which a login makes anew.
    status = device->MaySendKeptPIN(PIN_TYPE_SO, m_soPin.qwPINChangeMark);
    if (status == QXR_KEPT_PIN_STALE) {
        // The token logout's result is ignored; the caller is told to log in again.
        m_pIToken->Logout(this);
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (status != QXR_OK) return status;
    status = device->UnblockPIN(reinterpret_cast<const char*>(soPin.Data()),
                                reinterpret_cast<const char*>(newPin.Data()));
    return PinVerifyStatus(status);
}

// The token hands a new SO PIN to every SO session, this one included.
CK_RV CSession::SetPIN(const CK_UTF8CHAR* oldPin, CK_ULONG oldPinLength, const CK_UTF8CHAR* newPin,
                       CK_ULONG newPinLength) {
    if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
    if (!IsPINLengthInRange(oldPin, oldPinLength) || !IsPINLengthInRange(newPin, newPinLength))
        return CKR_PIN_LEN_RANGE;
    // PIN lengths are checked before the read-only test, so a bad length on a read-only session
    // reports CKR_PIN_LEN_RANGE.
    if (!_IsReadWrite()) return CKR_SESSION_READ_ONLY;
    CPinText oldText;
    CopyPINText(oldPin, oldPinLength, &oldText);
    CPinText newText;
    CopyPINText(newPin, newPinLength, &newText);
    // The last argument is 1 for CKU_USER and 0 otherwise, so the PIN changed is that of whoever
    // this session acts for. A public session counts as the user, because Logout and the public
    // state both set m_dwUserType to CKU_USER.
    return m_pIToken->SetPIN(reinterpret_cast<const char*>(oldText.Data()),
                             reinterpret_cast<const char*>(newText.Data()),
                             m_dwUserType == CKU_USER ? 1 : 0);
}
