// Initialising the token: the application is emptied and made anew under the SO PIN.
#include <cstring>

#include "device/Device.h"
#include "platform/Certificate.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/Log.h"
#include "token/token/CardToken.h"
#include "token/token/FormatInfo.h"
#include "token/token/TokenCaches.h"

namespace {

constexpr std::uint32_t kSOTries = 10;
constexpr std::uint32_t kUserTries = 10;
constexpr std::uint32_t kMaxLabelLength = kLabelTextSize - 1;
// Shorter than any PIN a login accepts, and written with no tries left: the user PIN
// becomes usable only when the SO sets one.
constexpr const char* kPlaceholderUserPIN = "0";

}  // namespace

QXR CToken::InitToken(const char* soPin, std::uint32_t soPinLength, const char* label,
                      const std::function<void()>& closeSessions) {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    if (!soPin) return QXR_INVALID_PARAM;
    if (soPinLength < kMinCachedPINLength || soPinLength > kMaxCachedPINLength)
        return QXR_PIN_LEN_RANGE;
    if (m_dwSerialLength == 0) return QXR_DEVICE_REMOVED;
    const auto* serialKey = reinterpret_cast<const std::uint8_t*>(m_szSerial);

    ICache* formatInfo = FormatInfoCacheIfMade();
    FormatInfo format{};
    if (!formatInfo || formatInfo->GetInfo(serialKey, m_dwSerialLength, &format, 0) != QXR_OK)
        return QXR_FAILED;
    if (!(format.interfaces & API_TYPE_PKCS11)) return QXR_NOT_SUPPORTED;

    _DropCachedAppFiles();
    if (m_wAppID == 0) return QXR_DEVICE_NOT_FORMATTED;
    QXR status = SwitchToCurrentApp(1, 0, 0);
    if (status != QXR_OK) return status;
    if (!label || label[0] == '\0') return QXR_INVALID_PARAM;
    char shortLabel[kLabelTextSize] = {};
    std::memcpy(shortLabel, label, ::strnlen(label, kMaxLabelLength));
    CSecretBytes<kMaxCachedPINLength + 1> pin;
    std::memcpy(pin.Data(), soPin, soPinLength);
    const char* soPinText = reinterpret_cast<const char*>(pin.Data());

    status = m_pDevice->VerifyPIN(soPinText, PIN_TYPE_SO);
    if (IsNoPINYet(status)) status = QXR_OK;
    status = PinVerifyStatus(status);
    if (status != QXR_OK && status != QXR_PIN_INCORRECT && status != QXR_PIN_LOCKED) {
        QXLOG_ERR("   InitToken#VerifyPIN failed. usrv=0x%08x", status);
        return status;
    }
    if (status == QXR_OK) {
        closeSessions();
        status = m_pDevice->EraseDF();
        if (status != QXR_OK) QXLOG_ERR("   InitToken#EraseDF failed. usrv=0x%08x", status);
    }
    // The label before the files, whose user PIN comes last: a token whose user PIN answers
    // is whole, label and all, and one left without it initialises again.
    if (status == QXR_OK) {
        status = m_pDevice->SetLabel(shortLabel);
        if (status != QXR_OK) QXLOG_ERR("   InitToken#SetLabel failed. usrv=0x%08x", status);
    }
    if (status == QXR_OK) {
        status =
            m_pDevice->CreateAppFiles(soPinText, kSOTries, kPlaceholderUserPIN, kUserTries, true);
        if (status != QXR_OK) QXLOG_ERR("   InitToken#CreateAppFiles failed. usrv=0x%08x", status);
    }

    // What another process read of the old files while the DF was made again goes too.
    _DropCachedAppFiles();
    UnRegisterAndClearCertCache(m_szSerial);
    if (status == QXR_OK) m_dwInitialized = 1;
    if (IInProcessSharedPreference* logins = GetIInProcessSharedPreference(0))
        logins->Remove(serialKey, m_dwSerialLength, m_wAppID);
    return status;
}

void CToken::_DropCachedAppFiles() {
    if (CFileInAppShareMemory::GetInstance()->RemoveFileInApp(m_szSerial, m_dwSerialLength,
                                                              m_wAppID) != QXR_OK)
        QXLOG_WRN("Remove CacheFileInApp from ShareMemory failed.");
    if (CLargeFileInAppShareMemory::GetInstance()->Invalidate(m_szSerial, m_dwSerialLength,
                                                              m_wAppID) != QXR_OK)
        QXLOG_WRN("Remove CacheFileInApp from ShareMemory failed.");
}
