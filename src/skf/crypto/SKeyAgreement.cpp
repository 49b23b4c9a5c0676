/*
 * Runs the two device-backed steps of the initiator's SM2 key agreement.
 * GenerateAgreementDataWithECC stores the initiator's identifier, and the device fills
 * m_abAgreementContext while making the temporary public key. GenerateKeyWithECC passes that
 * context and the stored identifier to the device, with the responder's keys and identifier, to
 * derive a key as long as m_ulAlgID requires. The calls must come in that order, because before
 * the first one the context is all zeros and the stored identifier length is 0.
 */
#include "skf/crypto/SKeyAgreement.h"

#include <cstring>

#include "skf/crypto/SKeySymmKey.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

QXR CSKeyAgreement::GenerateAgreementDataWithECC(const BYTE* pbID, ULONG ulIDLen,
                                                 ECCPUBLICKEYBLOB* pTempECCPubKeyBlob) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyAgreement::GenerateAgreementDataWithECC", &usrv);
    // The identifier must have 1 to kMaxAgreementIDLength bytes, so it always fits in m_abID.
    if (!pbID || ulIDLen == 0 || ulIDLen > kMaxAgreementIDLength) {
        usrv = QXR_INVALID_PARAM;
        SKF_LOG(LOG_ERR,
                "CSKeyAgreement::GenerateAgreementDataWithECC NULL == pbID || ulIDLen == 0 || "
                "ulIDLen > 32. usrv = 0x%08x",
                usrv);
        return usrv;
    }
    // Stored before the device call, so a failed call still replaces any earlier identifier.
    std::memcpy(m_abID, pbID, ulIDLen);
    m_ulIDLen = ulIDLen;
    usrv = m_pSKDevice->GenerateAgreementDataWithECC(
        m_abAgreementContext, sizeof m_abAgreementContext, pTempECCPubKeyBlob);
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "GenerateAgreementDataWithECC failed! usrv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeyAgreement::GenerateKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                                       std::uint16_t pubFileId, std::uint16_t priFileId,
                                       const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                       const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                       ULONG ulIDLen) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyAgreement::GenerateKeyWithECC", &usrv);
    std::uint32_t wantedLength = 0;
    // The key length comes from the agreed algorithm; an unknown algorithm fails before the device
    // is called.
    usrv = GetSymmAlgLen(m_ulAlgID, &wantedLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetSymmAlgLen Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = m_pSKDevice->GenerateKeyWithECC(key, keyLength, wantedLength, pubFileId, priFileId,
                                           m_abAgreementContext, sizeof m_abAgreementContext,
                                           pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                                           m_abID, m_ulIDLen);
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "GenerateKeyWithECC(Algo:%d) Failed. usrv = 0x%08x", m_ulAlgID, usrv);
    return usrv;
}
