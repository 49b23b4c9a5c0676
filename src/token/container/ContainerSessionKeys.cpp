// The keys of a container that belong to no key pair: symmetric session keys, generated or
// imported, and public keys of others imported for a while. The container owns them.
#include "platform/Log.h"
#include "token/container/Container.h"
#include "token/keys/IKey.h"

namespace {

// The blob type given to IKey::Import for session keys. Public keys use KEY_BLOB_PUBLIC instead.
constexpr std::uint32_t kSessionKeyBlob = 0;

}  // namespace

// The new key is bound to no record, pair or key file (kNoContainer, kNoKeyPair,
// KEY_SPEC_NO_FILES). If any step fails, *key stays null and a key that was already created is
// released.
QXR CContainer::GenSessionKey(STDALGID algId, std::uint32_t flags, IKey** key) {
    QXLOG_DBG("Enter CContainer::GenSessionKey(algID=0x%08x, dwFlags=0x%08x)", algId, flags);
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    IKey* created = nullptr;
    QXR status =
        IKey::CreateIKey(m_pIToken, algId, kNoContainer, kNoKeyPair, KEY_SPEC_NO_FILES, &created);
    if (status != QXR_OK) {
        QXLOG_ERR("pIKey->CreateIKey failed. algID=0x%08x, dwFlags=0x%08x, rv=0x%08x.", algId,
                  flags, status);
    } else {
        status = created->GenKey(flags);
        if (status != QXR_OK) {
            QXLOG_ERR("pIKey->GenKey failed. algID=0x%08x, dwFlags=0x%08x, rv=0x%08x.", algId,
                      flags, status);
            created->Release();
        } else {
            // The key joins m_keys only after GenKey succeeds. The caller receives the same
            // pointer that the container holds.
            m_keys.push_back(created);
            *key = created;
        }
    }
    QXLOG_DBG("Exit CContainer::GenSessionKey(rv = 0x%08x)", status);
    return status;
}

// Follows the same steps as GenSessionKey, but fills the key from data with the caller's flags
// instead of generating it.
QXR CContainer::ImportSessionKey(STDALGID algId, std::uint32_t flags, const std::uint8_t* data,
                                 std::uint32_t length, IKey** key) {
    QXLOG_DBG("Enter CContainer::ImportSessionKey(algID=0x%08x, dwFlags=0x%08x)", algId, flags);
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    IKey* created = nullptr;
    QXR status =
        IKey::CreateIKey(m_pIToken, algId, kNoContainer, kNoKeyPair, KEY_SPEC_NO_FILES, &created);
    if (status != QXR_OK) {
        QXLOG_ERR("IKey::CreateIKey. algID=0x%08x, dwFlags=0x%08x, rv=0x%08x.", algId, flags,
                  status);
    } else {
        status = created->Import(kSessionKeyBlob, data, length, flags);
        if (status != QXR_OK) {
            QXLOG_ERR("pIKey->Import failed. algID=0x%08x, dwFlags=0x%08x, rv=0x%08x.", algId,
                      flags, status);
            created->Release();
        } else {
            m_keys.push_back(created);
            *key = created;
        }
    }
    QXLOG_DBG("Exit CContainer::ImportSessionKey(rv = 0x%08x)", status);
    return status;
}

// Unlike the session keys, keySpec is passed to CreateIKey, and the data is imported as
// KEY_BLOB_PUBLIC with flags 0.
QXR CContainer::ImportTmpPubKey(STDALGID algId, std::uint32_t keySpec, const std::uint8_t* data,
                                std::uint32_t length, IKey** key) {
    QXLOG_DBG("Enter CContainer::ImportTmpPubKey(algID=0x%08x, dwSpec=0x%08x)", algId, keySpec);
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    IKey* created = nullptr;
    QXR status = IKey::CreateIKey(m_pIToken, algId, kNoContainer, kNoKeyPair, keySpec, &created);
    if (status != QXR_OK) {
        QXLOG_ERR("IKey::CreateIKey. algID=0x%08x, dwSpec=0x%08x, rv=0x%08x.", algId, keySpec,
                  status);
    } else {
        status = created->Import(KEY_BLOB_PUBLIC, data, length, 0);
        if (status != QXR_OK) {
            QXLOG_ERR("pIKey->Import failed. algID=0x%08x, dwSpec=0x%08x, rv=0x%08x.", algId,
                      keySpec, status);
            created->Release();
        } else {
            // The imported public key is kept in m_keys beside the session keys.
            m_keys.push_back(created);
            *key = created;
        }
    }
    QXLOG_DBG("Exit CContainer::ImportTmpPubKey(rv = 0x%08x)", status);
    return status;
}
