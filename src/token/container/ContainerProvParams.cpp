// The provider parameters, alike for every container object: fixed values of the provider,
// the two algorithm enumerations, the enumeration of the key's containers, the container's
// own name, and the user PIN handed over as a parameter.
#include <cstring>

#include "device/DeviceInterface.h"
#include "platform/Log.h"
#include "token/container/CSPContainerName.h"
#include "token/container/ContainerBase.h"
#include "token/container/ContainerParams.h"
#include "token/container/ProviderAlgorithms.h"

namespace {

constexpr std::uint32_t kImplementationType = CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE;
constexpr std::uint32_t kKeySizeIncrement = 1024;
constexpr std::uint32_t kKeySpecs = 3;  // exchange and signature pairs
constexpr std::uint32_t kNoKeyStorage = 0;
// What a null out answers for the container names: the longest name and its terminator.
constexpr std::uint32_t kContainerNameCapacity = kContainerNameSize + 1;

// Hands a value of size bytes to the caller: a null out asks for the size.
QXR PutValue(const void* value, std::uint32_t size, std::uint8_t* out, std::uint32_t* length) {
    if (!out) {
        *length = size;
        return QXR_OK;
    }
    if (*length < size) {
        *length = size;
        return QXR_WIN_MORE_DATA;
    }
    std::memcpy(out, value, size);
    *length = size;
    return QXR_OK;
}

QXR PutNumber(std::uint32_t value, std::uint8_t* out, std::uint32_t* length) {
    return PutValue(&value, sizeof value, out, length);
}

QXR Failed(QXR status, std::uint32_t* length) {
    *length = 0;
    return status;
}

// The next row of an enumeration; the position moves on only when the row was handed out.
template <typename Row>
QXR PutNextRow(std::span<const Row> rows, std::uint32_t* position, std::uint8_t* out,
               std::uint32_t* length, std::uint32_t flags) {
    if (flags & CRYPT_FIRST) *position = 0;
    if (*position >= rows.size()) return Failed(QXR_WIN_NO_MORE_ITEMS, length);
    const QXR status = PutValue(&rows[*position], sizeof(Row), out, length);
    if (status == QXR_OK && out) ++*position;
    return status;
}

// The answer to a user PIN that the card refused.
QXR RefusedPINStatus(QXR status) {
    if (status == QXR_SW_AUTH_BLOCKED) return QXR_PIN_LOCKED;
    return PinVerifyStatus(status);
}

}  // namespace

QXR CContainerBase::GetProvParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length,
                                 std::uint32_t flags) {
    if (!length) return QXR_INVALID_PARAM;
    switch (param) {
        case PP_ENUMALGS:
            return PutNextRow(ProviderAlgorithms(), &m_dwAlgPosition, out, length, flags);
        case PP_ENUMALGS_EX:
            return PutNextRow(ProviderAlgorithmsEx(), &m_dwAlgExPosition, out, length, flags);
        case PP_ENUMCONTAINERS:
            return _EnumContainerNames(out, length, flags);
        case PP_IMPTYPE:
            return PutNumber(kImplementationType, out, length);
        case PP_NAME:
            return PutValue(kCSPProviderName, sizeof kCSPProviderName, out, length);
        case PP_VERSION:
            return PutNumber(kProviderVersion, out, length);
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER:
            return _PutContainerName(out, length);
        case PP_PROVTYPE:
            return PutNumber(kProviderType, out, length);
        case PP_KEYSTORAGE:
        case PP_KEYSET_TYPE:
            return PutNumber(kNoKeyStorage, out, length);
        case PP_SIG_KEYSIZE_INC:
        case PP_KEYX_KEYSIZE_INC:
            return PutNumber(kKeySizeIncrement, out, length);
        case PP_USE_HARDWARE_RNG:
            // Asked without a buffer, the answer says that the key has a hardware generator.
            if (!out && flags == 0) return QXR_OK;
            return Failed(QXR_WIN_INVALID_PARAMETER, length);
        case PP_KEYSPEC:
            return PutNumber(kKeySpecs, out, length);
        case PP_QX_CLIENT_HWND:
            return PutValue(&m_qwClientWindow, sizeof m_qwClientWindow, out, length);
        default:
            return Failed(NTE_BAD_TYPE, length);
    }
}

QXR CContainerBase::SetProvParam(std::uint32_t param, const std::uint8_t* data, std::uint32_t) {
    if (!data) return QXR_WIN_INVALID_PARAMETER;
    if (!m_pIToken || IsRemoved()) return QXR_DEVICE_REMOVED;
    const QXR switched = SwitchToCurrentApp(1);
    switch (param) {
        case PP_CLIENT_HWND:
            std::memcpy(&m_qwClientWindow, data, sizeof m_qwClientWindow);
            return QXR_OK;
        case PP_KEYEXCHANGE_PIN:
        case PP_SIGNATURE_PIN:
            // Verified elsewhere than in the token's application, the PIN would open another one.
            if (switched != QXR_OK) return switched;
            return _VerifyUserPIN(reinterpret_cast<const char*>(data));
        case PP_USE_HARDWARE_RNG:
            return QXR_WIN_INVALID_PARAMETER;
        default:
            return NTE_BAD_TYPE;
    }
}

QXR CContainerBase::_EnumContainerNames(std::uint8_t* out, std::uint32_t* length,
                                        std::uint32_t flags) {
    if (flags & CRYPT_FIRST) {
        m_dwNameCount = 0;
        m_dwNamePosition = 0;
        QXR status = SwitchToCurrentApp(0);
        if (status != QXR_OK) return Failed(status, length);
        if (!m_pIToken) return Failed(QXR_WIN_NO_MORE_ITEMS, length);
        std::uint32_t count = kContainerCount;
        status = m_pIToken->EnumContainer(m_szNames, &count, kContainerMaskProvider);
        if (status != QXR_OK) return Failed(status, length);
        m_dwNameCount = count;
    }
    if (m_dwNamePosition >= m_dwNameCount) return Failed(QXR_WIN_NO_MORE_ITEMS, length);
    if (!out) {
        *length = kContainerNameCapacity;
        return QXR_OK;
    }
    char name[kContainerNameSize + 1];
    const std::uint32_t size = ContainerNameToText(m_szNames[m_dwNamePosition], name) + 1;
    const QXR status = PutValue(name, size, out, length);
    if (status == QXR_OK) ++m_dwNamePosition;
    return status;
}

QXR CContainerBase::_PutContainerName(std::uint8_t* out, std::uint32_t* length) {
    if (IsRemoved()) return Failed(QXR_DEVICE_REMOVED, length);
    QXR status = SwitchToCurrentApp(0);
    if (status != QXR_OK) return Failed(status, length);
    ContainerInfoRecord record;
    status = GetInfo(&record);
    if (status != QXR_OK) return Failed(status, length);
    char name[kContainerNameSize + 1];
    const std::uint32_t size = ContainerNameToText(record.name, name) + 1;
    return PutValue(name, size, out, length);
}

QXR CContainerBase::_VerifyUserPIN(const char* pin) {
    const QXR status = m_pIToken->GetIDevice()->VerifyPIN(pin, PIN_TYPE_USER);
    if (status != QXR_OK) {
        m_pIToken->ClearLoginState(0);
        return RefusedPINStatus(status);
    }
    m_pIToken->SetLoginStateCached(CKU_USER);
    return QXR_OK;
}
