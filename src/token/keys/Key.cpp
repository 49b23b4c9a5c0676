/*
 * Implements the base key that every key of the token model derives from. The constructor stores
 * the device, algorithm, container index and key kind, and the two helpers test those fields.
 * Every operation here answers QXR_NOT_SUPPORTED, so a derived key overrides only what its kind
 * has. Release deletes the object, so a key must be made with new and ended only through Release.
 */
#include "token/keys/Key.h"

CKey::CKey(IDevice* device, STDALGID algId, std::int16_t containerIndex, std::uint32_t keySpec)
    : m_pIDevice(device),
      m_dwAlgId(algId),
      m_nContainerIndex(containerIndex),
      m_dwKeySpec(keySpec) {}

// Kind 0 and KEY_SPEC_NO_FILES both count as having no key files on the card; every other kind
// counts as having them.
bool CKey::_HasKeyFiles() const { return m_dwKeySpec != 0 && m_dwKeySpec != KEY_SPEC_NO_FILES; }

// Only a null device fails; the device itself is not asked anything.
QXR CKey::_CheckDevice() const { return m_pIDevice ? QXR_OK : QXR_INVALID_HANDLE; }

// A base key cannot be copied; the RSA and SM2 keys override this with their own copy.
QXR CKey::Duplicate(IKey**) { return QXR_NOT_SUPPORTED; }

// The key must not be used after this call.
void CKey::Release() { delete this; }

QXR CKey::SetParam(std::uint32_t, const std::uint8_t*) { return QXR_NOT_SUPPORTED; }

QXR CKey::GetParam(std::uint32_t, std::uint8_t*, std::uint32_t*) { return QXR_NOT_SUPPORTED; }

QXR CKey::GenKey(std::uint32_t) { return QXR_NOT_SUPPORTED; }

QXR CKey::Import(std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::Export(std::uint32_t, std::uint8_t*, std::uint32_t*) { return QXR_NOT_SUPPORTED; }

QXR CKey::GetInitState(std::uint32_t, std::uint32_t*) { return QXR_NOT_SUPPORTED; }

QXR CKey::EncryptInit(std::uint32_t) { return QXR_NOT_SUPPORTED; }

QXR CKey::EncryptUpdate(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                        std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::EncryptFinal(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                       std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::DecryptInit(std::uint32_t) { return QXR_NOT_SUPPORTED; }

QXR CKey::DecryptUpdate(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                        std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::DecryptFinal(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                       std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::Sign(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::Verify(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::VerifyRecover(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                        std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::AsymEncrypt(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                      std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}

QXR CKey::AsymDecrypt(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                      std::uint32_t) {
    return QXR_NOT_SUPPORTED;
}
