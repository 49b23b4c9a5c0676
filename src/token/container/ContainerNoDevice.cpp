/*
 * A container object for a context that has no usable token. Most key, hash, certificate and
 * record operations return QXR_DEVICE_REMOVED without reading their arguments, while
 * SwitchToCurrentApp returns QXR_OK. SetParam stores the provider flags and the index, then judges
 * the request by its examined flags. A well-formed named request still gets QXR_DEVICE_REMOVED,
 * and only a nameless verification context with kNoContainerIndex gets QXR_OK. IsRemoved asks the
 * token for its removal state when a token was given.
 */
#include "token/container/ContainerNoDevice.h"

CContainerNoDevice::CContainerNoDevice(IToken* token) : CContainerBase(token) {}

// Returns null even when a token was passed to the constructor, so no caller reaches a device
// through this object.
IToken* CContainerNoDevice::GetIToken() { return nullptr; }

// With no token the container counts as removed (1). Otherwise the token's own answer is passed
// on.
std::uint32_t CContainerNoDevice::IsRemoved() { return m_pIToken ? m_pIToken->IsRemoved() : 1; }

QXR CContainerNoDevice::GetInfo(ContainerInfoRecord*) { return QXR_DEVICE_REMOVED; }

QXR CContainerNoDevice::GetFlags(std::uint32_t*) { return QXR_DEVICE_REMOVED; }

QXR CContainerNoDevice::ImportRootCert(const std::uint8_t*, std::uint32_t) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::ExportCert(std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::GenAsymKeyPair(STDALGID, std::uint32_t, IKey**) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::GetUserKey(std::uint32_t, IKey**) { return QXR_DEVICE_REMOVED; }

QXR CContainerNoDevice::GenSessionKey(STDALGID, std::uint32_t, IKey**) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::ImportSessionKey(STDALGID, std::uint32_t, const std::uint8_t*,
                                         std::uint32_t, IKey**) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::ImportTmpPubKey(STDALGID, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                        IKey**) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::ImportKeyPair(STDALGID, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                      const std::uint8_t*, std::uint32_t, IKey**) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::SetKeyParam(IKey*, std::uint32_t, const std::uint8_t*) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::GetKeyParam(IKey*, std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_DEVICE_REMOVED;
}

QXR CContainerNoDevice::DuplicateKey(IKey*, IKey**) { return QXR_DEVICE_REMOVED; }

QXR CContainerNoDevice::DestroyKey(IKey*) { return QXR_DEVICE_REMOVED; }

QXR CContainerNoDevice::CreateHash(STDALGID, IHash**) { return QXR_DEVICE_REMOVED; }

QXR CContainerNoDevice::DuplicateHash(IHash*, IHash**) { return QXR_DEVICE_REMOVED; }

QXR CContainerNoDevice::DestroyHash(IHash*) { return QXR_DEVICE_REMOVED; }

QXR CContainerNoDevice::IsValidHandle(const void*, std::uint32_t) { return QXR_DEVICE_REMOVED; }

// There is nothing to switch, so a caller whose first step is switching the application is not
// stopped here.
QXR CContainerNoDevice::SwitchToCurrentApp(std::uint32_t) { return QXR_OK; }

QXR CContainerNoDevice::SetParam(std::uint32_t providerFlags, const char* name,
                                 std::uint8_t index) {
    // Both values are stored before the checks, so they keep the request even when it is refused.
    m_dwProviderFlags = providerFlags;
    m_byIndex = index;
    const bool hasName = name && name[0];
    // Examples: flags 0, name "A" and index 3 below kContainerCount give QXR_DEVICE_REMOVED.
    // CRYPT_VERIFYCONTEXT with a null name and kNoContainerIndex gives QXR_OK. Any other examined
    // value gives QXR_INVALID_PARAM.
    switch (_ExaminedFlags()) {
        case 0:
            return hasName && index < kContainerCount ? QXR_DEVICE_REMOVED : QXR_INVALID_PARAM;
        case CRYPT_VERIFYCONTEXT:
            return !hasName && index == kNoContainerIndex ? QXR_OK : QXR_INVALID_PARAM;
        default:
            return QXR_INVALID_PARAM;
    }
}
