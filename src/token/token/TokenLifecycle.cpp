// The token's making, references and end, and what it tells of itself.
#include <cstring>
#include <new>

#include "device/Device.h"
#include "platform/Log.h"
#include "token/objects/IObject.h"
#include "token/token/CallKeyHold.h"
#include "token/token/CardToken.h"
#include "token/token/TokenCaches.h"

// Create clears *token before any other check. With no serial given, the device is asked for its
// serial number; if that fails, the token is made without one. A given serial longer than
// kMaxTokenSerialLength is refused.
QXR CToken::Create(IDevice* device, IToken** token, const char* serial, std::uint32_t serialLength,
                   std::uint8_t interfaceFlags, std::uint32_t keepCurrent, std::uint16_t dfId,
                   std::uint32_t initialised) {
    if (!token) return QXR_INVALID_PARAM;
    *token = nullptr;
    if (!device) return QXR_INVALID_HANDLE;
    char asked[kSerialTextSize] = {};
    if (serial) {
        if (serialLength > kMaxTokenSerialLength) return QXR_INVALID_PARAM;
    } else if (device->GetSN(asked, SN_READ_MODE_DEFAULT) == QXR_OK) {
        serial = asked;
        // The count stops before the buffer's last byte, which the zero fill leaves as a
        // terminator, so a reply that fills the buffer is cut short rather than overrun.
        serialLength = static_cast<std::uint32_t>(::strnlen(asked, sizeof asked - 1));
    } else {
        serialLength = 0;
    }
    CToken* made = new (std::nothrow)
        CToken(device, serial, serialLength, interfaceFlags, keepCurrent, dfId, initialised);
    if (!made) return QXR_NO_MEMORY;
    *token = made;
    return QXR_OK;
}

CToken::CToken(IDevice* device, const char* serial, std::uint32_t serialLength,
               std::uint8_t interfaceFlags, std::uint32_t keepCurrent, std::uint16_t dfId,
               std::uint32_t initialised)
    : m_pDevice(device),
      m_dwInitialized(initialised),
      m_dwKeepCurrent(keepCurrent),
      m_wAppID(dfId),
      m_bInterfaceFlags(interfaceFlags),
      m_dwDevRecord(kCacheNoRecord) {
    // A length of zero or above kMaxTokenSerialLength copies nothing. The copy adds no terminator,
    // so m_dwSerialLength is what bounds the text.
    if (serial && serialLength > 0 && serialLength <= kMaxTokenSerialLength) {
        std::memcpy(m_szSerial, serial, serialLength);
        m_dwSerialLength = serialLength;
    }
    // The serial's device-information record is looked up once here; m_dwDevRecord stays
    // kCacheNoRecord when there is no serial, no cache or no record.
    ICache* devInfo = GetDevInfoCache();
    if (m_dwSerialLength > 0 && devInfo)
        devInfo->Find(reinterpret_cast<const std::uint8_t*>(m_szSerial), m_dwSerialLength,
                      &m_dwDevRecord);
}

// The objects and the key hold go first, while m_pDevice is still held; the device's reference is
// released last because the earlier steps call into it.
CToken::~CToken() {
    _DeleteTokenObjects();
    LetGoOfKeyForCall(this);
    m_pDevice->LetGoOfCardStateKeeper(this);
    m_pDevice->Release();
    m_dwDevRecord = kCacheNoRecord;
}

// The token owns the objects on both lists, live and retired, and deletes each one.
void CToken::_DeleteTokenObjects() {
    for (IObject* object : m_tokenObjects) delete object;
    m_tokenObjects.clear();
    for (IObject* object : m_retiredObjects) delete object;
    m_retiredObjects.clear();
}

std::int32_t CToken::AddRef() { return m_nRefCount.fetch_add(1) + 1; }

std::int32_t CToken::Release() {
    // The count after the decrement is taken before a possible delete and returned from a local,
    // so no member is read after the object is gone.
    const std::int32_t remaining = m_nRefCount.fetch_sub(1) - 1;
    if (remaining == 0) delete this;
    return remaining;
}

// A stale token sends nothing more, so the call that found it so lets go of its key: the
// fresh token made for the key in the same call holds it again.
void CToken::SetRemoved() {
    m_dwRemoved = 1;
    LetGoOfKeyForCall(this);
}

std::uint32_t CToken::IsRemoved() { return m_dwRemoved; }

IDevice* CToken::GetIDevice() { return m_pDevice; }

std::uint32_t CToken::IsInitialized() { return m_dwInitialized; }

QXR CToken::GetAppID(std::uint16_t* dfId) {
    if (dfId) *dfId = m_wAppID;
    return QXR_OK;
}

std::uint8_t CToken::GetInterfaceFlags() { return m_bInterfaceFlags; }

// With serial null, only the length is reported. A buffer that is too small gets the needed length
// back. The copy adds no terminator.
QXR CToken::GetSN(char* serial, std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    if (m_dwSerialLength == 0) {
        QXLOG_ERR("SerialNumber is wrong!");
        return QXR_DEVICE_REMOVED;
    }
    if (!serial) {
        *length = m_dwSerialLength;
        return QXR_OK;
    }
    if (*length < m_dwSerialLength) {
        QXLOG_ERR("Buffer is too small!");
        *length = m_dwSerialLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(serial, m_szSerial, m_dwSerialLength);
    *length = m_dwSerialLength;
    return QXR_OK;
}
