// What the token tells of the key: its PKCS#11 token information and its PIN.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "device/Device.h"
#include "platform/ByteHelpers.h"
#include "platform/Log.h"
#include "token/token/CardToken.h"

namespace {

constexpr char kManufacturerID[] = "Tavrimon";
constexpr char kModel[] = "QXK40652";
constexpr std::uint32_t kTextSerialLength = 16;
constexpr CK_FLAGS kInitialisedTokenFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
constexpr CK_ULONG kMaxPINLength = 16;
constexpr CK_ULONG kMinPINLength = 6;

// Text in a blank-padded field, cut to the field.
template <std::size_t N>
void PutPadded(unsigned char (&field)[N], const char* text) {
    const std::size_t length = ::strnlen(text, N);
    std::memcpy(field, text, length);
    std::memset(field + length, ' ', N - length);
}

// A 16-character serial as it is; another one read as hexadecimal digits into bytes.
void PutSerialNumber(unsigned char (&field)[16], const char* serial, std::uint32_t length) {
    if (length == kTextSerialLength) {
        std::memcpy(field, serial, length);
        return;
    }
    HexStringToBytes(serial, field, sizeof field, nullptr);
}

// "YYYYMMDDhhmmss00" in UTC.
void PutUTCTime(unsigned char (&field)[16]) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[sizeof field + 1] = {};
    if (::gmtime_r(&now, &utc) && std::strftime(text, sizeof text, "%Y%m%d%H%M%S00", &utc))
        std::memcpy(field, text, sizeof field);
}

// A user PIN without tries is locked: a login answers CKR_PIN_LOCKED until the SO sets one.
CK_FLAGS UserPINFlags(const PINInfo& pin) {
    const CK_FLAGS locked = pin.remainingTries == 0 ? CKF_USER_PIN_LOCKED : 0;
    return IsUserPINUnset(pin) ? locked : CKF_USER_PIN_INITIALIZED | locked;
}

}  // namespace

QXR CToken::GetTokenInfo(CK_TOKEN_INFO* info) {
    if (m_dwRemoved) {
        QXLOG_ERR("GetTokenInfo. return  QXR_DEVICE_REMOVED");
        return QXR_DEVICE_REMOVED;
    }
    if (!info) return QXR_INVALID_PARAM;
    char label[kLabelTextSize] = {};
    QXR status = m_pDevice->GetLabel(label);
    if (status != QXR_OK) {
        // The device said once that a stuck holder keeps the key; a look again is answered.
        if (status == QXR_FAILED && m_pDevice->HolderTakenToBeStuck()) status = QXR_KEY_KEPT;
        QXLOG(status == QXR_KEY_KEPT ? LOG_INF : LOG_ERR,
              "GetTokenInfo. GetLabel failed. rv = 0x%08x", status);
        return status;
    }
    label[kLabelTextSize - 1] = '\0';
    DevInfoRecord device{};
    status = _GetDevInfo(&device);
    if (status != QXR_OK) return status;
    if (m_dwSerialLength == 0) return QXR_DEVICE_REMOVED;

    std::uint32_t sessions = 0;
    std::uint32_t rwSessions = 0;
    status = _GetDevRecordField(&sessions, QX_CACHE_INFO_SESSION_COUNT);
    if (status != QXR_OK) {
        QXLOG_ERR("GetTokenInfo. GetInfoEx(QX_CACHE_INFO_SESSION_COUNT) failed. rv = 0x%08x",
                  status);
        return status;
    }
    status = _GetDevRecordField(&rwSessions, QX_CACHE_INFO_RW_SESSION_COUNT);
    if (status != QXR_OK) {
        QXLOG_ERR("GetTokenInfo. GetInfoEx(QX_CACHE_INFO_RW_SESSION_COUNT) failed. rv = 0x%08x",
                  status);
        return status;
    }
    // The user PIN is the application's, and tells whether its making was finished.
    PINInfo userPin;
    bool whole = false;
    if (m_wAppID) {
        status = SwitchToCurrentApp(1, 0, 0);
        if (status == QXR_OK) status = _GetUserPINInfo(&userPin, &whole);
        if (status != QXR_OK) return status;
        m_dwInitialized = whole ? 1 : 0;
    }

    CK_TOKEN_INFO filled{};
    PutPadded(filled.label, label);
    PutPadded(filled.manufacturerID, kManufacturerID);
    PutPadded(filled.model, kModel);
    PutSerialNumber(filled.serialNumber, m_szSerial, m_dwSerialLength);
    filled.flags = whole ? kInitialisedTokenFlags | UserPINFlags(userPin) : CKF_RNG;
    filled.ulSessionCount = sessions;
    filled.ulRwSessionCount = rwSessions;
    filled.ulMaxPinLen = kMaxPINLength;
    filled.ulMinPinLen = kMinPINLength;
    filled.ulTotalPublicMemory = device.totalRoom;
    filled.ulTotalPrivateMemory = device.totalRoom;
    filled.ulFreePublicMemory = device.freeRoom;
    filled.ulFreePrivateMemory = whole ? userPin.remainingTries : 0;
    filled.hardwareVersion = {device.hardwareVersion[0], device.hardwareVersion[1]};
    filled.firmwareVersion = {device.firmwareVersion[0], device.firmwareVersion[1]};
    PutUTCTime(filled.utcTime);
    *info = filled;
    return QXR_OK;
}

// A token serves one key while the key is present, and the key's versions and total room
// never change: they are asked for once, the free room every time. The token information
// tells nothing else of the record, so nothing else is asked.
QXR CToken::_GetDevInfo(DevInfoRecord* record) {
    std::optional<DevInfoRecord> known = *m_devInfo.Read();
    if (known) {
        *record = *known;
    } else {
        const QXR status = m_pDevice->GetVersionsAndTotalRoom(record);
        if (status != QXR_OK) return status;
        *m_devInfo.Lock() = *record;
    }
    return m_pDevice->GetAvailableRoom(&record->freeRoom);
}

QXR CToken::_GetUserPINInfo(PINInfo* pin, bool* whole) {
    const QXR status = m_pDevice->GetPINInfo(pin, true);
    *whole = status == QXR_OK;
    return IsNoPINYet(status) ? QXR_OK : status;
}

QXR CToken::GetPINInfo(std::uint32_t user, std::uint32_t* defaultPin) {
    if (!defaultPin) return QXR_INVALID_PARAM;
    PINInfo pin;
    const QXR status = m_pDevice->GetPINInfo(&pin, user != 0);
    if (status != QXR_OK) {
        QXLOG_ERR("GetPINInfo failed! usrv = 0x%08x, bUser:%d", status, static_cast<int>(user));
        return status;
    }
    *defaultPin = pin.changed == 0 ? 1 : 0;
    return QXR_OK;
}
