// Session keys made with the container's signing pair: a new key wrapped under a caller's
// RSA key, and the SM2 key agreement steps, which the token computes with the pair's files.
#include "skf/container/SKeyContainer.h"
#include "skf/crypto/SKeyAgreement.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

// Hands each session-key operation of the signing pair to the object that does the work, logs any
// failure and returns its code unchanged. GenExportSessionKey leaves drawing and wrapping the key
// to the symmetric key object itself. The SM2 initiator calls GenerateAgreementDataWithECC and
// later GenerateKeyWithECC on the same agreement object, so that object carries the exchange
// between the two steps. Only the last step is given the signing pair's key files. The responder's
// single step goes straight to the device with the pair's files and the key length of ulAlgID.
QXR CSKeyContainer::GenExportSessionKey(CSKeySymmKey* key, const RSAPUBLICKEYBLOB* publicKey,
                                        BYTE* out, ULONG* length) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyContainer::GenExportSessionKey", &usrv);
    usrv = key->RSAGenSymmKey(publicKey, out, length);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "RSAGenSymmKey failed! usrv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeyContainer::GenerateAgreementDataWithECC(CSKeyAgreement* agreement, const BYTE* pbID,
                                                 ULONG ulIDLen,
                                                 ECCPUBLICKEYBLOB* pTempECCPubKeyBlob) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyContainer::GenerateAgreementDataWithECC", &usrv);
    usrv = agreement->GenerateAgreementDataWithECC(pbID, ulIDLen, pTempECCPubKeyBlob);
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "GenerateAgreementDataWithECC failed! usrv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeyContainer::GenerateAgreementDataAndKeyWithECC(
    std::uint8_t* key, std::uint32_t* keyLength, ULONG ulAlgID,
    const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
    const BYTE* pbID, ULONG ulIDLen, const BYTE* pbSponsorID, ULONG ulSponsorIDLen) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyContainer::GenerateAgreementDataAndKeyWithECC", &usrv);
    std::uint32_t wantedLength = 0;
    // The length of key the algorithm takes is looked up first; an ulAlgID it does not know
    // returns here, before the token is asked.
    usrv = GetSymmAlgLen(ulAlgID, &wantedLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetSymmAlgLen Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // true picks the signing pair's public and private key files; the token gets wantedLength and
    // writes the agreed key to key.
    usrv = m_pSKDevice->GenerateAgreementDataAndKeyWithECC(
        key, keyLength, wantedLength, GetPubKeyID(true), GetPriKeyID(true), pSponsorECCPubKeyBlob,
        pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen);
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "GenerateAgreementDataAndKeyWithECC failed! usrv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeyContainer::GenerateKeyWithECC(CSKeyAgreement* agreement, std::uint8_t* key,
                                       std::uint32_t* keyLength,
                                       const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                       const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                       ULONG ulIDLen) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyContainer::GenerateKeyWithECC", &usrv);
    usrv = agreement->GenerateKeyWithECC(key, keyLength, GetPubKeyID(true), GetPriKeyID(true),
                                         pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "GenerateKeyWithECC failed! usrv = 0x%08x", usrv);
    return usrv;
}
