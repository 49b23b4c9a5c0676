// The session's digest: one hash object from DigestInit to the value.
#include "device/SecretBytes.h"
#include "platform/ReleasePtr.h"
#include "token/keys/IHash.h"
#include "token/keys/IKey.h"
#include "token/objects/IObject.h"
#include "token/session/MechanismTable.h"
#include "token/session/Session.h"
#include "token/session/SessionCryptoSupport.h"
#include "token/session/SessionHmac.h"
#include "token/session/SessionMechanisms.h"
#include "token/token/IToken.h"

// Refused while a digest is active; the hash is made on the token's device and becomes the
// context's only after Init succeeds.
CK_RV CSession::DigestInit(const CK_MECHANISM* mechanism) {
    if (m_digest.bActive) return QXR_OPERATION_ACTIVE;
    const CK_RV rv = CheckMechanismGate(mechanism);
    if (rv != CKR_OK) return rv;
    if (!IsDigestMechanism(mechanism->mechanism)) return QXR_MECHANISM_INVALID;
    // No digest takes a parameter.
    if (mechanism->pParameter || mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    const STDALGID algId = MechanismHashAlgId(mechanism->mechanism);
    IHash* made = nullptr;
    QXR status = IHash::CreateIHash(m_pIToken->GetIDevice(), algId, &made);
    if (status != QXR_OK) return status;
    // Holding the new hash here releases it on the early return below when Init fails.
    ReleasePtr<IHash> hash(made);
    status = hash->Init(algId);
    if (status != QXR_OK) return status;
    m_digest.pHash = hash.release();
    m_digest.bActive = true;
    m_digest.bUpdateStarted = false;
    return CKR_OK;
}

CK_RV CSession::Digest(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* out,
                       CK_ULONG* outLength) {
    if (!m_digest.bActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (m_digest.bUpdateStarted) return CKR_OPERATION_ACTIVE;
    if ((!data && dataLength) || !outLength) return _EndDigest(QXR_INVALID_PARAM);
    std::uint32_t size = 0;
    std::uint32_t sizeLength = sizeof size;
    QXR status = m_digest.pHash->GetParam(STD_HP_HASHSIZE, reinterpret_cast<std::uint8_t*>(&size),
                                          &sizeLength);
    if (status != QXR_OK) return _EndDigest(status);
    // A length query, and a buffer too small for the value, leave the digest to be asked
    // again: nothing is hashed before the value fits.
    if (!out || *outLength < size) {
        *outLength = size;
        return out ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }
    // The operation ends here whatever the outcome: success, a hash failure or a fetch failure.
    status = HashInput(m_digest.pHash, data, dataLength);
    if (status == QXR_OK) status = _FetchDigest(out, outLength);
    return _EndDigest(status);
}

CK_RV CSession::DigestUpdate(const CK_BYTE* part, CK_ULONG partLength) {
    if (!m_digest.bActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (!part && partLength) return _EndDigest(QXR_INVALID_PARAM);
    // Marked before hashing, so even an empty part rules out a later single-part Digest.
    m_digest.bUpdateStarted = true;
    const QXR status = HashInput(m_digest.pHash, part, partLength);
    // A failed hash ends the operation; success keeps it open for more parts or DigestFinal.
    return status == QXR_OK ? CKR_OK : _EndDigest(status);
}

// The key's value joins the data like an update: a single-part Digest cannot follow.
CK_RV CSession::DigestKey(IObject* key) {
    if (!m_digest.bActive) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CheckObjectAccess(key);
    if (rv != CKR_OK) return _EndDigest(rv);
    CK_OBJECT_CLASS objectClass = 0;
    rv = ReadUlongAttribute(key, CKA_CLASS, &objectClass);
    if (rv != CKR_OK) return _EndDigest(rv);
    // Only secret keys are digested; public and private keys, and any other class, end the
    // operation with CKR_KEY_INDIGESTIBLE.
    if (objectClass != CKO_SECRET_KEY) return _EndDigest(CKR_KEY_INDIGESTIBLE);
    IKey* keyOfObject = nullptr;
    bool release = false;
    rv = key->GetKey(&keyOfObject, &release);
    if (rv != CKR_OK) return _EndDigest(rv);
    CSecretBytes<kSessionKeyValueSize> value;
    std::uint32_t valueLength = value.Size();
    // The key is released right after the export and before its status is looked at, so no path
    // keeps it.
    QXR status = keyOfObject->Export(0, value.Data(), &valueLength);
    if (release) keyOfObject->Release();
    // A reported length beyond the buffer is treated as invalid data rather than hashed past its
    // end.
    if (status == QXR_OK && valueLength > value.Size()) status = QXR_INVALID_DATA;
    if (status != QXR_OK) return _EndDigest(status);
    m_digest.bUpdateStarted = true;
    status = m_digest.pHash->Update(value.Data(), valueLength);
    return status == QXR_OK ? CKR_OK : _EndDigest(status);
}

// Unlike the cipher's final step, this does not require an earlier update, so DigestInit then
// DigestFinal asks the value of a hash fed nothing.
CK_RV CSession::DigestFinal(CK_BYTE* out, CK_ULONG* outLength) {
    if (!m_digest.bActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (!outLength) return _EndDigest(QXR_INVALID_PARAM);
    std::uint32_t size = 0;
    std::uint32_t sizeLength = sizeof size;
    const QXR status = m_digest.pHash->GetParam(
        STD_HP_HASHSIZE, reinterpret_cast<std::uint8_t*>(&size), &sizeLength);
    if (status != QXR_OK) return _EndDigest(status);
    if (!out || *outLength < size) {
        *outLength = size;
        return out ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }
    // Only a fetch, after the size check above, ends the digest; a length query or short buffer
    // leaves it open.
    return _EndDigest(_FetchDigest(out, outLength));
}

QXR CSession::_FetchDigest(CK_BYTE* out, CK_ULONG* outLength) {
    // A room beyond 32 bits is capped to what GetParam's length can hold.
    std::uint32_t length = RoomOf(*outLength);
    const QXR status = m_digest.pHash->GetParam(STD_HP_HASHVAL, out, &length);
    // The length is written back on success and on QXR_BUFFER_TOO_SMALL, so the caller learns
    // either the value's length or the one needed.
    if (status == QXR_OK || status == QXR_BUFFER_TOO_SMALL) *outLength = length;
    return status;
}

// Resets the context before returning rv, letting each failure path end the digest in one
// expression.
CK_RV CSession::_EndDigest(CK_RV rv) {
    _ResetDigestContext(m_digest);
    return rv;
}
