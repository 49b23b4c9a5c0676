/*
 * Computes a CBC-MAC by driving the session key's own encryption with padding turned off and
 * keeping the last cipher block the key's engine has given out. Init starts the key's encryption
 * and records the block length and the key's engine step count. Update, Final and Calc first check
 * through _StillHoldsEngine that the count has not changed, and record the new count after their
 * own engine call. Update keeps running totals of bytes in and out, which it uses to size its
 * scratch buffer. Final only ends the key's operation and hands out the stored block, while Calc
 * encrypts everything in one call and takes the last block of the result. m_nFlag goes from idle
 * to initialised to data-added, and back to idle when a step fails or the MAC ends.
 */
#include "skf/crypto/SKeyMAC.h"

#include <cstring>
#include <limits>

#include "device/WipedBuffer.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// Only the CBC and MAC IDs of the three block ciphers pass, so ECB and OFB keys are refused before
// any engine call.
bool IsMacAlgorithm(ULONG ulAlgID) {
    switch (ulAlgID) {
        case SGD_SM1_CBC:
        case SGD_SM1_MAC:
        case SGD_SSF33_CBC:
        case SGD_SSF33_MAC:
        case SGD_SM4_CBC:
        case SGD_SM4_MAC:
            return true;
        default:
            return false;
    }
}

}  // namespace

CSKeyMAC::CSKeyMAC(CSKeySymmKey* key)
    : CSKeyObject(SKOBJECT_MAC),
      m_pSKeySymmKey(key),
      m_pSKDevice(key ? key->GetSKDevice() : nullptr) {}

QXR CSKeyMAC::Init(const BLOCKCIPHERPARAM* pMacParam) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyMAC::Init", &usrv);
    // A MAC made without a key gets algorithm 0, which IsMacAlgorithm refuses, so every
    // dereference of the key below runs with a key present.
    const ULONG ulAlgID = m_pSKeySymmKey ? m_pSKeySymmKey->GetAlgID() : 0;
    if (!IsMacAlgorithm(ulAlgID)) {
        SKF_LOG(LOG_ERR, "AlgID is invalid. AlgID = %d", static_cast<int>(ulAlgID));
        return usrv = QXR_INVALID_PARAM;
    }
    // The caller pads: the MAC never does.
    BLOCKCIPHERPARAM param = *pMacParam;
    // The change goes into a local copy, so the caller's parameter block is left as it was.
    param.PaddingType = 0;
    // On refusal m_nFlag keeps its old value, but the key's EncryptInit has already counted a
    // step, so a MAC that was under way fails its next engine check.
    if (m_pSKeySymmKey->EncryptInit(&param) != QXR_OK) {
        SKF_LOG(LOG_ERR, "pMacParam is invalid.");
        return usrv = SAR_INVALIDPARAMERR;
    }
    // The step count is read after EncryptInit, which counts a step of its own, so the MAC's own
    // Init does not look like use by someone else.
    m_ulBlockLen = m_pSKeySymmKey->GetBlockLen();
    m_ulKeyEngineSteps = m_pSKeySymmKey->GetEngineSteps();
    m_nFlag = MAC_INITIALISED;
    return usrv;
}

// Any call on the key since the MAC's last step (SetSymKey, an Init or a cipher call) has raised
// the key's count; on a mismatch the MAC drops to idle and needs a new Init.
bool CSKeyMAC::_StillHoldsEngine() {
    if (m_pSKeySymmKey->GetEngineSteps() == m_ulKeyEngineSteps) return true;
    SKF_LOG(LOG_ERR, "The key's engine ran another operation since the MAC's last step.");
    m_nFlag = MAC_IDLE;
    return false;
}

QXR CSKeyMAC::Update(const std::uint8_t* data, std::uint32_t length) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyMAC::Update", &usrv);
    if (m_nFlag != MAC_INITIALISED && m_nFlag != MAC_DATA_ADDED) {
        SKF_LOG(LOG_ERR, "m_nFlag is invalid. m_nFlag = %d", m_nFlag);
        return usrv = QXR_FAILED;
    }
    if (!_StillHoldsEngine()) return usrv = QXR_KEY_OPERATION_NOT_INITIALIZED;
    // The most the engine can give out now: what it keeps back and the new data.
    const std::uint64_t room = m_ulTotalIn + length - m_ulTotalOut;
    // The sum is kept in 64 bits so it cannot wrap; a room above 32 bits would not fit the
    // engine's length argument.
    if (room > std::numeric_limits<std::uint32_t>::max()) return usrv = QXR_DATA_LEN_RANGE;
    CWipedBuffer cipher;
    if (!cipher.Allocate(room)) return usrv = QXR_NO_MEMORY;
    auto produced = static_cast<std::uint32_t>(room);
    usrv = m_pSKeySymmKey->EncryptUpdate(data, length, cipher.Data(), &produced);
    // The count is refreshed before the result is checked, because the key's EncryptUpdate counts
    // a step whether it succeeds or not.
    m_ulKeyEngineSteps = m_pSKeySymmKey->GetEngineSteps();
    if (usrv != QXR_OK) {
        // The engine's operation has ended with the failure: so has the MAC.
        SKF_LOG(LOG_ERR, "EncryptUpdate failed. usrv = 0x%08x", usrv);
        m_nFlag = MAC_IDLE;
        return usrv;
    }
    m_ulTotalIn += length;
    m_ulTotalOut += produced;
    // Only a call that produced at least one block replaces the stored block; a call that only
    // added to the held-back bytes keeps the earlier one.
    if (produced >= m_ulBlockLen)
        std::memcpy(m_abLastBlock.Data(), cipher.Data() + produced - m_ulBlockLen, m_ulBlockLen);
    m_nFlag = MAC_DATA_ADDED;
    return usrv;
}

QXR CSKeyMAC::_AnswerLength(const std::uint8_t* out, std::uint32_t* outLength) const {
    // A null out is a length query and always fits; otherwise the room must hold one block. In
    // both cases *outLength is set to the block length.
    const bool fits = !out || *outLength >= m_ulBlockLen;
    *outLength = m_ulBlockLen;
    return fits ? QXR_OK : QXR_BUFFER_TOO_SMALL;
}

QXR CSKeyMAC::Final(std::uint8_t* out, std::uint32_t* outLength) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyMAC::Final", &usrv);
    if (m_nFlag != MAC_DATA_ADDED) {
        SKF_LOG(LOG_ERR, "m_nFlag is invalid. m_nFlag = %d", m_nFlag);
        return usrv = QXR_FAILED;
    }
    if (!_StillHoldsEngine()) return usrv = QXR_KEY_OPERATION_NOT_INITIALIZED;
    // No data at all, or a part block: the MAC goes on, for more data to complete it.
    if (m_ulTotalIn == 0 || m_ulTotalIn % m_ulBlockLen != 0) return usrv = QXR_INVALID_DATA;
    // The length is answered before EncryptFinal, so a query or a buffer that is too small leaves
    // the key's operation open and Final can be called again.
    usrv = _AnswerLength(out, outLength);
    if (usrv != QXR_OK || !out) return usrv;
    // Whole blocks in: the engine gave every cipher block out and holds nothing; its Final
    // ends the operation.
    CSecretBytes<sizeof m_abLastBlock> rest;
    // The engine's final output goes into a scratch buffer and is thrown away; only the stored
    // last block is handed out.
    std::uint32_t restLength = rest.Size();
    usrv = m_pSKeySymmKey->EncryptFinal(rest.Data(), &restLength);
    // The MAC is idle from here on whether EncryptFinal succeeds or fails.
    m_nFlag = MAC_IDLE;
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "EncryptFinal failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    std::memcpy(out, m_abLastBlock.Data(), m_ulBlockLen);
    *outLength = m_ulBlockLen;
    return usrv;
}

QXR CSKeyMAC::Calc(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                   std::uint32_t* outLength) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyMAC::Calc", &usrv);
    if (m_nFlag != MAC_INITIALISED) {
        SKF_LOG(LOG_ERR, "m_nFlag is invalid. m_nFlag=%d", m_nFlag);
        return usrv = QXR_FAILED;
    }
    if (!_StillHoldsEngine()) return usrv = QXR_KEY_OPERATION_NOT_INITIALIZED;
    // Example with 16-byte blocks: 48 bytes pass and the MAC is bytes 32 to 47 of the cipher. A
    // length of 0 or 40 answers QXR_INVALID_DATA and, unlike a failed Encrypt, leaves the MAC
    // initialised.
    if (length == 0 || length % m_ulBlockLen != 0) return usrv = QXR_INVALID_DATA;
    usrv = _AnswerLength(out, outLength);
    if (usrv != QXR_OK || !out) return usrv;
    CWipedBuffer cipher;
    if (!cipher.Allocate(length)) return usrv = QXR_NO_MEMORY;
    std::uint32_t produced = length;
    usrv = m_pSKeySymmKey->Encrypt(data, length, cipher.Data(), &produced);
    // The key's Encrypt has already counted a step, so the MAC goes idle at once, whether the call
    // succeeded or not.
    m_nFlag = MAC_IDLE;
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Encrypt failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // The block is taken from the end of what the engine reported as produced, not from the end of
    // the input length.
    std::memcpy(out, cipher.Data() + produced - m_ulBlockLen, m_ulBlockLen);
    *outLength = m_ulBlockLen;
    return usrv;
}
