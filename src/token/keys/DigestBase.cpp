/*
 * Runs a software digest behind the IDigesBase state machine. Init creates a fresh soft hash,
 * Update feeds it, and Final writes the digest and returns to idle, so each digest needs a new
 * Init. The device pointer serves only as a readiness gate.
 */
#include "token/keys/DigestBase.h"

QXR CDigestBase::Init(STDALGID algId) {
    if (!m_pIDevice) return QXR_HASH_NOT_READY;
    const auto hashLength = static_cast<std::uint32_t>(SoftHashDigestLength(algId));
    if (hashLength == 0) {
        // Idle as well: the earlier digest must not be written against a length of 0.
        m_dwHashLen = 0;
        m_dwState = STATE_IDLE;
        return QXR_INVALID_PARAM;
    }
    m_dwHashLen = hashLength;
    // The old hash is dropped and the state set to idle before creation. If CreateISoftHash fails,
    // Update then refuses with QXR_OBJECT_ERROR.
    m_pSoftHash.reset();
    m_dwState = STATE_IDLE;
    ISoftHash* hash = nullptr;
    const QXR status = CreateISoftHash(algId, &hash);
    if (status != QXR_OK) return status;
    m_pSoftHash.reset(hash);
    m_pSoftHash->Init();
    m_dwAlgId = algId;
    m_dwState = STATE_INITIALISED;
    return QXR_OK;
}

QXR CDigestBase::Update(const std::uint8_t* data, std::uint32_t length) {
    if (!data) return QXR_INVALID_PARAM;
    if (!m_pIDevice) return QXR_HASH_NOT_READY;
    if (m_dwState == STATE_IDLE) return QXR_OBJECT_ERROR;
    m_pSoftHash->Update(data, length);
    m_dwState = STATE_DATA_ADDED;
    return QXR_OK;
}

QXR CDigestBase::Final(std::uint8_t* out, std::uint32_t* length) {
    if (!m_pIDevice) return QXR_HASH_NOT_READY;
    if (m_dwState == STATE_IDLE) return QXR_OBJECT_ERROR;
    if (!length) return QXR_INVALID_PARAM;
    // A null out or a short buffer only answers the length and keeps the state, so the caller can
    // retry with a larger buffer.
    if (!out || *length < m_dwHashLen) return _AnswerLength(out, length);
    m_pSoftHash->Final(out);
    *length = m_dwHashLen;
    m_dwState = STATE_IDLE;
    return QXR_OK;
}

QXR CDigestBase::_AnswerLength(const std::uint8_t* out, std::uint32_t* length) const {
    *length = m_dwHashLen;
    return out ? QXR_BUFFER_TOO_SMALL : QXR_OK;
}

QXR CDigestBase::Digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                        std::uint32_t* outLength) {
    // For SM3 a prefix may already have been fed by Update. Every other algorithm must come
    // straight after Init.
    const bool afterPrefix = m_dwState == STATE_DATA_ADDED && m_dwAlgId == STD_ALG_SM3;
    if (m_dwState != STATE_INITIALISED && !afterPrefix) return QXR_OBJECT_ERROR;
    if (!outLength) return QXR_INVALID_PARAM;
    // The length is checked before Update, so a length query feeds no data.
    if (!out || *outLength < m_dwHashLen) return _AnswerLength(out, outLength);
    const QXR status = Update(data, length);
    if (status != QXR_OK) return status;
    return Final(out, outLength);
}
