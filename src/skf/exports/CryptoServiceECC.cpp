// The SM2 exports other than key agreement: key pairs, signatures, verification, session keys
// wrapped under a public key, and operations with the caller's keys.
#include "device/Device.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"

namespace {

// Length in bytes of the random session key that SKF_ECCExportSessionKey draws from the card,
// enciphers to the caller's public key and loads into the new key object.
constexpr std::uint32_t kSessionKeyLength = 16;

// What the card's 6A 80 (incorrect data) answers: SAR_INDATAERR, or the status map's result.
enum class BadDataMeans { InDataError, Mapped };

// QXR_OK gives SAR_OK with no log. Any other status is logged with szFailure as the format. 6A 80
// then becomes SAR_INDATAERR only when badData is InDataError; everything else goes through
// ConvertUsrvToSAR.
ULONG LoggedResult(const char* szFailure, QXR usrv, BadDataMeans badData) {
    if (usrv == QXR_OK) return SAR_OK;
    SKF_LOG(LOG_ERR, szFailure, usrv);
    if (usrv == QXR_SW_INCORRECT_DATA && badData == BadDataMeans::InDataError) return SAR_INDATAERR;
    return ConvertUsrvToSAR(usrv);
}

}  // namespace

ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // Either SM2 identifier is accepted, and both lead to the same STD_ALG_SM2 key pair below.
        if (ulAlgId != SGD_SM2_1 && ulAlgId != SGD_SM2_2) {
            SKF_LOG(LOG_ERR, "ulAlgId is invalid. ulAlgId = 0x%08x", ulAlgId);
            return SAR_INVALIDPARAMERR;
        }
        if (!pBlob) {
            SKF_LOG(LOG_ERR, "SKF_GenECCKeyPair-pBlob is invalid. pBlob is NULL");
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) {
                // The pair is generated into a zeroed local blob and copied out only on success,
                // so *pBlob is untouched when generation fails.
                ECCPUBLICKEYBLOB blob{};
                const ULONG ulResult = SKFOperationResult(
                    "GenAsymKeyPair", container.GenAsymKeyPair(STD_ALG_SM2, &blob));
                if (ulResult == SAR_OK) *pBlob = blob;
                return ulResult;
            },
            SKFSwitch::UserKeys);
    });
}

ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pEnvelopedKeyBlob) {
            SKF_LOG(LOG_ERR, "Invalid Parameter. The pEnvelopedKeyBlob is invalid!");
            return SAR_INVALIDPARAMERR;
        }
        // The wrap algorithm is checked before the container handle is resolved, so a bad
        // ulSymmAlgID is reported even for an unknown container.
        if (!IsValidWrapAlgID(pEnvelopedKeyBlob->ulSymmAlgID)) {
            SKF_LOG(LOG_ERR, "Invalid Parameter. The SymAlgId is invalid! ulSymmAlgID = 0x%08x",
                    pEnvelopedKeyBlob->ulSymmAlgID);
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) {
                // Mapped: a 6A 80 from the import goes through the status map instead of becoming
                // SAR_INDATAERR.
                return LoggedResult("ImportECCPrivateKey Failed. usrv = 0x%08x",
                                    container.ImportECCPrivateKey(pEnvelopedKeyBlob),
                                    BadDataMeans::Mapped);
            },
            SKFSwitch::UserKeys);
    });
}

ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             PECCSIGNATUREBLOB pSignature) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) {
                // The data and signature pointers reach EccSignData as given. Its status is
                // converted by SKFOperationResult, with no 6A 80 special case.
                return SKFOperationResult("EccSignData",
                                          container.EccSignData(pbData, ulDataLen, pSignature));
            },
            SKFSwitch::UserKeys);
    });
}

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                // Here 6A 80 becomes SAR_INDATAERR. SKF_ExtECCVerify makes the same device call
                // but sends 6A 80 through the status map.
                const QXR usrv = device.ECCVerify(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
                return LoggedResult("ECCVerify Failed. usrv = 0x%08x", usrv,
                                    BadDataMeans::InDataError);
            });
    });
}

// Uses no file of the container: no application is made current.
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                     HANDLE* phSessionKey) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // The three output and key pointers are checked together, and a null among them fails
        // without a log line.
        if (!pPubKey || !pData || !phSessionKey) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) -> ULONG {
                // Order matters here. The random key is enciphered into pData before the key
                // object exists. So if SetSymKey or registration fails later, an error returns
                // with pData already written and *phSessionKey unset.
                CSecretBytes<kSessionKeyLength> random;
                // The session key bytes are the card's challenge, 16 of them.
                QXR usrv = container.GetSKDevice()->GetIDevice()->GetChallenge(random.Data(),
                                                                               random.Size());
                if (usrv != QXR_OK)
                    return LoggedResult("GetChallenge Failed. ulResult=0x%08x", usrv,
                                        BadDataMeans::Mapped);
                usrv = container.GetSKDevice()->ExtECCEncrypt(pPubKey, random.Data(), random.Size(),
                                                              pData);
                if (usrv != QXR_OK)
                    return LoggedResult("ExtECCEncrypt Failed. ulResult=0x%08x", usrv,
                                        BadDataMeans::Mapped);
                // ulAlgId goes to the new key object as given. The same random bytes that were
                // just enciphered into pData become its key.
                auto key = CSKeyRef<CSKeySymmKey>::Adopt(new CSKeySymmKey(&container, ulAlgId));
                usrv = key->SetSymKey(random.Data());
                if (usrv != QXR_OK)
                    return LoggedResult("SetSymKey Failed. ulResult=0x%08x", usrv,
                                        BadDataMeans::Mapped);
                // The handle is written only after registration succeeds.
                if (!CKeyObjectManager::GetInstance()->AddSKeyObject(key.Get())) {
                    SKF_LOG(LOG_ERR, "AddSKeyObject Failed. ulResult=0x%08x", SAR_UNKNOWNERR);
                    return SAR_UNKNOWNERR;
                }
                *phSessionKey = reinterpret_cast<HANDLE>(key->GetHandle());
                return SAR_OK;
            },
            SKFSwitch::None);
    });
}

ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                               ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                // The status passes through SKFOperationResult, with no 6A 80 special case.
                return SKFOperationResult(
                    "ExtECCEncrypt",
                    device.ExtECCEncrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText));
            });
    });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                               PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                               ULONG* pulPlainTextLen) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                const QXR usrv =
                    device.ExtECCDecrypt(pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
                // A 6A 80 from the decryption, that is a cipher blob the card answers with
                // incorrect data, becomes SAR_INDATAERR.
                return LoggedResult("ExtECCDecrypt Failed. ulResult=0x%08x", usrv,
                                    BadDataMeans::InDataError);
            });
    });
}

ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                // The private key blob, data and signature pointers reach the device as given; the
                // status is converted by SKFOperationResult.
                return SKFOperationResult(
                    "ExtECCSign", device.ExtECCSign(pECCPriKeyBlob, pbData, ulDataLen, pSignature));
            });
    });
}

ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                const QXR usrv = device.ECCVerify(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
                // This is the same device call as SKF_ECCVerify, but with BadDataMeans::Mapped. So
                // 6A 80 goes through ConvertUsrvToSAR rather than becoming SAR_INDATAERR.
                return LoggedResult("ECCVerify Failed. usrv = 0x%08x", usrv, BadDataMeans::Mapped);
            });
    });
}
