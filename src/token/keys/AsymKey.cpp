/*
 * Implements the behaviour shared by the RSA and SM2 pairs. Key parameters are answered from the
 * subclass's algorithm id and bit length, and a public key can be imported only into a key of no
 * container. Export loads the public key from the card once and keeps it in m_publicKey. A pair's
 * card files are found by arithmetic on the container and pair indexes; the subclass reads them in
 * _ReadPublicKeyFile after _CheckKeyFiles passes.
 */
#include "token/keys/AsymKey.h"

#include <cstring>

#include "device/Device.h"
#include "token/token/OutputBuffer.h"

namespace {

constexpr std::uint16_t kFirstPrivateKeyFile = 0x2F11;
constexpr std::uint16_t kFirstPublicKeyFile = 0x2F31;
// Encrypt, decrypt, export, read and write.
constexpr std::uint32_t kAllPermissions = 0x1F;

}  // namespace

CAsymKey::DeviceBuffer::~DeviceBuffer() {
    if (bytes) device->FreeBuffer(&bytes);
}

// An external key gets kNoKeyPair whatever pairIndex is passed, so the pair index means something
// only for a key in a container.
CAsymKey::CAsymKey(IDevice* device, STDALGID algId, std::int16_t containerIndex,
                   std::int16_t pairIndex, std::uint32_t keySpec)
    : CKey(device, algId, containerIndex, keySpec),
      m_nPairIndex(containerIndex == kNoContainer ? kNoKeyPair : pairIndex),
      m_bExternal(containerIndex == kNoContainer) {}

QXR CAsymKey::GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) {
    std::uint32_t value;
    switch (param) {
        case STD_KP_PERMISSIONS:
            value = kAllPermissions;
            break;
        case STD_KP_ALGID:
            value = _CryptoApiAlgId();
            break;
        case STD_KP_BLOCKLEN:
        case STD_KP_KEYLEN:
            value = _KeyBits();
            break;
        default:
            return QXR_NOT_SUPPORTED;
    }
    return PutOutput(&value, sizeof value, out, length);
}

QXR CAsymKey::Import(std::uint32_t blobType, const std::uint8_t* blob, std::uint32_t length,
                     std::uint32_t) {
    if (!blob || length == 0) return QXR_INVALID_PARAM;
    if (blobType == KEY_BLOB_PRIVATE) return QXR_OBJECT_ERROR;
    if (blobType != KEY_BLOB_PUBLIC) return QXR_INVALID_PARAM;
    if (!m_bExternal) return QXR_KEY_TYPE_MISMATCH;
    if (length > kPublicKeyBufferSize) return QXR_INVALID_PARAM;
    // The buffer is zeroed first so that no bytes from an earlier, longer key stay past this blob.
    // A blob of exactly 1024 bytes is the largest accepted.
    std::memset(m_publicKey, 0, sizeof m_publicKey);
    std::memcpy(m_publicKey, blob, length);
    m_dwPublicKeyLength = length;
    _StoreImportedKey();
    return QXR_OK;
}

QXR CAsymKey::Export(std::uint32_t blobType, std::uint8_t* out, std::uint32_t* length) {
    if (blobType == KEY_BLOB_PRIVATE) return QXR_NOT_SUPPORTED;
    if (blobType != KEY_BLOB_PUBLIC || !length) return QXR_INVALID_PARAM;
    const QXR status = _LoadPublicKey();
    if (status != QXR_OK) return status;
    return PutOutput(m_publicKey, m_dwPublicKeyLength, out, length);
}

QXR CAsymKey::EncryptInit(std::uint32_t) { return QXR_OK; }

QXR CAsymKey::DecryptInit(std::uint32_t) { return QXR_OK; }

QXR CAsymKey::_CheckKeyFiles() const {
    if (!_HasKeyFiles()) return QXR_INVALID_KEY_BLOB;
    if (m_bExternal) return QXR_KEY_NOT_FOUND;
    return _CheckDevice();
}

QXR CAsymKey::_LoadPublicKey() {
    // A nonzero length doubles as the loaded flag. An imported external key therefore never
    // reaches _CheckKeyFiles, which would refuse it with QXR_KEY_NOT_FOUND.
    if (m_dwPublicKeyLength != 0) return QXR_OK;
    const QXR status = _CheckKeyFiles();
    if (status != QXR_OK) return status;
    return _ReadPublicKeyFile();
}

std::uint16_t CAsymKey::_PrivateKeyFile() const {
    // Each container has two files and the pair index picks one. For example, container 3, pair 1
    // gives 0x2F11 + 6 + 1 = 0x2F18.
    return static_cast<std::uint16_t>(kFirstPrivateKeyFile + 2 * m_nContainerIndex + m_nPairIndex);
}

std::uint16_t CAsymKey::_PublicKeyFile() const {
    return static_cast<std::uint16_t>(kFirstPublicKeyFile + 2 * m_nContainerIndex + m_nPairIndex);
}

void CAsymKey::_CopyPublicKeyTo(CAsymKey* copy) const {
    // The whole buffer is copied. A key not yet loaded gives the copy a length of 0, so the copy
    // reads the card itself at its first export.
    std::memcpy(copy->m_publicKey, m_publicKey, sizeof m_publicKey);
    copy->m_dwPublicKeyLength = m_dwPublicKeyLength;
}
