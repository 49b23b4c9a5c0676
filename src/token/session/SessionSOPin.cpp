// The SO PIN a session keeps for C_InitPIN: padded to whole DES blocks, every pad byte
// holding the pad's length, and enciphered with two-key triple DES under a key the card
// drew for this copy alone.
#include <algorithm>

#include "device/DeviceInterface.h"
#include "platform/SecureMemory.h"
#include "softcrypto/SoftCrypto.h"
#include "token/session/Session.h"
#include "token/token/IToken.h"

namespace {

// At least one pad byte, so that 8 bytes become 16.
constexpr std::uint32_t PaddedSOPinLength(std::uint32_t length) {
    return (length / kSOPinBlockLength + 1) * kSOPinBlockLength;
}

}  // namespace

QXR CSession::SavePin(const std::uint8_t* pin, std::uint32_t length) {
    if (!m_soPin.pDevice || !pin || length == 0 || length > kMaxSessionPINLength)
        return QXR_INVALID_DATA;
    IDevice* device = m_soPin.pDevice;
    _ClearSOPinRecord();
    m_soPin.pDevice = device;
    const std::uint32_t padded = PaddedSOPinLength(length);
    CSecretBytes<kSOPinAreaSize> block;
    std::copy_n(pin, length, block.Data());
    std::fill(block.Data() + length, block.Data() + padded,
              static_cast<std::uint8_t>(padded - length));
    QXR status = device->GetChallenge(m_soPin.key.Data(), m_soPin.key.Size());
    if (status == QXR_OK)
        status = SoftSymmEncrypt(STD_ALG_3DES_112, m_soPin.key.Data(), m_soPin.key.Size(),
                                 block.Data(), padded, m_soPin.encryptedPin.Data(), nullptr);
    if (status != QXR_OK) {
        // No copy is better than a stale one, which would cost an SO try at each use.
        _ClearSOPinRecord();
        m_soPin.pDevice = device;
        return status;
    }
    m_soPin.dwPinLength = length;
    m_soPin.dwPaddedLength = padded;
    m_soPin.qwPINChangeMark = m_pIToken->KeptPINChangeMark();
    return QXR_OK;
}

QXR CSession::GetPin(std::uint8_t* out, std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    const std::uint32_t pinLength = m_soPin.dwPinLength;
    const std::uint32_t padded = m_soPin.dwPaddedLength;
    if (!m_soPin.pDevice || pinLength == 0) return QXR_INVALID_DATA;
    if (!out) {
        *length = pinLength;
        return QXR_OK;
    }
    if (*length < pinLength) {
        *length = pinLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    if (padded > kSOPinAreaSize || padded % kSOPinBlockLength || padded <= pinLength)
        return QXR_FAILED;
    CSecretBytes<kSOPinAreaSize> block;
    const QXR status = SoftSymmDecrypt(STD_ALG_3DES_112, m_soPin.key.Data(), m_soPin.key.Size(),
                                       m_soPin.encryptedPin.Data(), padded, block.Data(), nullptr);
    if (status != QXR_OK) return status;
    const std::uint8_t pad = static_cast<std::uint8_t>(padded - pinLength);
    if (!std::all_of(block.Data() + pinLength, block.Data() + padded,
                     [pad](std::uint8_t value) { return value == pad; }))
        return QXR_FAILED;
    std::copy_n(block.Data(), pinLength, out);
    *length = pinLength;
    return QXR_OK;
}

void CSession::_ClearSOPinRecord() {
    SecureZeroMemory(m_soPin.key.Data(), m_soPin.key.Size());
    SecureZeroMemory(m_soPin.encryptedPin.Data(), m_soPin.encryptedPin.Size());
    m_soPin.dwPinLength = 0;
    m_soPin.dwPaddedLength = 0;
    m_soPin.pDevice = nullptr;
}
