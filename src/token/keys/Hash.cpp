/*
 * Wraps one digest engine in a hash whose value, once read or set, is frozen. Update feeds the
 * engine. Reading STD_HP_HASHVAL finishes the engine once into m_value and sets m_bFinished; after
 * that, Update, Final and SetParam refuse, and each later read returns the kept bytes. SetParam
 * freezes a value the caller gives instead of a computed one. Init clears the flag and restarts
 * the engine, while Final hands the digest out directly without keeping it.
 */
#include "token/keys/Hash.h"

#include <cstring>
#include <new>

#include "token/token/OutputBuffer.h"

namespace {

// The largest digest of the engine's algorithms (SHA-512).
constexpr std::uint32_t kMaxDigestLength = 64;

bool IsHashAlgId(STDALGID algId) { return algId >= STD_ALG_MD5 && algId <= STD_ALG_SHA512; }

}  // namespace

QXR IHash::CreateIHash(IDevice* device, STDALGID algId, IHash** hash) {
    if (!hash) return QXR_INVALID_PARAM;
    *hash = nullptr;
    if (!device) return QXR_INVALID_PARAM;
    // algId is only checked here and is not passed on, so the new hash has no algorithm until the
    // caller's Init.
    if (!IsHashAlgId(algId)) return QXR_ALG_NOT_SUPPORTED;
    CHash* created = new (std::nothrow) CHash(device);
    if (!created) return QXR_NO_MEMORY;
    *hash = created;
    return QXR_OK;
}

CHash::CHash(IDevice* device) : m_pIDevice(device) { m_engine.SetDevice(device); }

void CHash::Release() { delete this; }

QXR CHash::Duplicate(IHash** hash) {
    if (!hash) return QXR_INVALID_PARAM;
    CHash* copy = new (std::nothrow) CHash(m_pIDevice);
    if (!copy) return QXR_NO_MEMORY;
    copy->m_bFinished = m_bFinished;
    std::memcpy(copy->m_value, m_value, sizeof m_value);
    copy->m_dwValueLength = m_dwValueLength;
    *hash = copy;
    return QXR_OK;
}

QXR CHash::_FinishValue() {
    if (m_bFinished) return QXR_OK;
    // The engine is offered 64 bytes, enough for its largest digest, although m_value itself holds
    // 128.
    std::uint32_t length = kMaxDigestLength;
    const QXR status = m_engine.Final(m_value, &length);
    if (status != QXR_OK) return status;
    m_dwValueLength = length;
    m_bFinished = true;
    return QXR_OK;
}

QXR CHash::GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    switch (param) {
        case STD_HP_ALGID: {
            // Before any Init the engine reports kNoDigestAlgId, which is answered as not ready.
            if (m_engine.GetAlgId() == kNoDigestAlgId) return QXR_HASH_NOT_READY;
            const std::uint32_t calg = ConvertSTDAlgToCALG(m_engine.GetAlgId());
            return PutOutput(&calg, sizeof calg, out, length);
        }
        case STD_HP_HASHSIZE: {
            const std::uint32_t size = m_engine.GetHashLen();
            if (size == 0) return QXR_HASH_NOT_READY;
            return PutOutput(&size, sizeof size, out, length);
        }
        case STD_HP_HASHVAL: {
            // The value is kept even when the caller's buffer proves too small.
            const QXR status = _FinishValue();
            if (status != QXR_OK) return status;
            return PutOutput(m_value, m_dwValueLength, out, length);
        }
        default:
            return QXR_INVALID_PARAM;
    }
}

QXR CHash::SetParam(std::uint32_t param, const std::uint8_t* data) {
    if (param != STD_HP_HASHVAL || !data) return QXR_INVALID_PARAM;
    // A frozen value, whether computed or set, cannot be replaced until Init clears the flag.
    if (m_bFinished) return QXR_INVALID_DATA;
    const std::uint32_t length = m_engine.GetHashLen();
    if (length == 0) return QXR_HASH_NOT_READY;
    // Exactly GetHashLen bytes are read from data, so the caller must supply at least that many.
    std::memcpy(m_value, data, length);
    m_dwValueLength = length;
    m_bFinished = true;
    return QXR_OK;
}

QXR CHash::Init(STDALGID algId) {
    m_bFinished = false;
    return m_engine.Init(algId);
}

QXR CHash::Update(const std::uint8_t* data, std::uint32_t length) {
    if (m_bFinished) return QXR_HASH_NOT_READY;
    return m_engine.Update(data, length);
}

QXR CHash::Final(std::uint8_t* out, std::uint32_t* length) {
    if (m_bFinished) return QXR_HASH_NOT_READY;
    return m_engine.Final(out, length);
}
