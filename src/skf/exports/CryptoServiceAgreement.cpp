// The SM2 key agreement exports. Every step makes the container's application current
// first: the token finds the signing pair's key files in its current DF.
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"

namespace {

// The two key-producing exports receive the agreed key into a CSecretBytes buffer of this many
// bytes. The length handed to the container starts at 16.
constexpr std::uint32_t kAgreedKeyLength = 16;

// szFailure takes one argument, the raw status. It is logged before the status is translated to a
// SAR code.
ULONG MappedFailure(const char* szFailure, QXR usrv) {
    SKF_LOG(LOG_ERR, szFailure, usrv);
    return ConvertUsrvToSAR(usrv);
}

// The agreed key as a session key of ulAlgID bound to the container, its handle handed out.
ULONG HandOutAgreedKey(CSKeyContainer& container, ULONG ulAlgID, const std::uint8_t* agreed,
                       HANDLE* phKeyHandle) {
    auto key = CSKeyRef<CSKeySymmKey>::Adopt(new CSKeySymmKey(&container, ulAlgID));
    // The key bytes are loaded before registration. A failed load returns its mapped status
    // without ever handing out a handle.
    const QXR usrv = key->SetSymKey(agreed);
    if (usrv != QXR_OK) return MappedFailure("SetSymKey Failed. ulResult=0x%08x", usrv);
    if (!CKeyObjectManager::GetInstance()->AddSKeyObject(key.Get())) {
        SKF_LOG(LOG_ERR, "AddSKeyObject Failed. ulResult=0x%08x", SAR_UNKNOWNERR);
        return SAR_UNKNOWNERR;
    }
    *phKeyHandle = reinterpret_cast<HANDLE>(key->GetHandle());
    return SAR_OK;
}

}  // namespace

// The first step keeps its state in a CSKeyAgreement registered as its own handle.
// SKF_GenerateKeyWithECC later takes that handle and reads both the container and the algorithm ID
// from it.
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                              ULONG ulIDLen, HANDLE* phAgreementHandle) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!phAgreementHandle) return SAR_INVALIDPARAMERR;
        // Unlike the two exports below, this call passes no SKFSwitch::UserKeys to OnObjectHandle.
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
                auto agreement =
                    CSKeyRef<CSKeyAgreement>::Adopt(new CSKeyAgreement(&container, ulAlgId));
                // The agreement object is filled by the container before it is registered. A
                // failed generation drops the object without a handle being written.
                const QXR usrv = container.GenerateAgreementDataWithECC(
                    agreement.Get(), pbID, ulIDLen, pTempECCPubKeyBlob);
                if (usrv != QXR_OK)
                    return MappedFailure("GenerateAgreementDataWithECC failed. usrv = 0x%08x",
                                         usrv);
                if (!CKeyObjectManager::GetInstance()->AddSKeyObject(agreement.Get())) {
                    SKF_LOG(LOG_ERR, "AddSKeyObject(pSKKey) failed.");
                    return SAR_UNKNOWNERR;
                }
                *phAgreementHandle = reinterpret_cast<HANDLE>(agreement->GetHandle());
                return SAR_OK;
            });
    });
}

// Agreement data and key come out of one call. The agreed bytes stay in the CSecretBytes buffer,
// and only the session key object built from them leaves the export, as a handle.
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID,
                                                    ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!phKeyHandle) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) -> ULONG {
                CSecretBytes<kAgreedKeyLength> agreed;
                std::uint32_t length = agreed.Size();
                const QXR usrv = container.GenerateAgreementDataAndKeyWithECC(
                    agreed.Data(), &length, ulAlgId, pSponsorECCPubKeyBlob,
                    pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID,
                    ulSponsorIDLen);
                if (usrv != QXR_OK)
                    return MappedFailure(
                        "GenerateAgreementDataAndKeyWithECC Failed. ulResult=0x%08x", usrv);
                // The session key uses the ulAlgId passed to this export. In
                // SKF_GenerateKeyWithECC the ID comes from the agreement object instead.
                return HandOutAgreedKey(container, ulAlgId, agreed.Data(), phKeyHandle);
            },
            SKFSwitch::UserKeys);
    });
}

// Both the container and the algorithm ID come from the agreement object. The session key is
// therefore bound to the container that produced the first step's data.
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                    HANDLE* phKeyHandle) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!phKeyHandle) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyAgreement>(
            szExport, hAgreementHandle,
            [&](CSKeyAgreement& agreement) -> ULONG {
                CSKeyContainer& container = *agreement.GetSKeyContainer();
                CSecretBytes<kAgreedKeyLength> agreed;
                std::uint32_t length = agreed.Size();
                const QXR usrv =
                    container.GenerateKeyWithECC(&agreement, agreed.Data(), &length, pECCPubKeyBlob,
                                                 pTempECCPubKeyBlob, pbID, ulIDLen);
                if (usrv != QXR_OK)
                    return MappedFailure("GenerateKeyWithECC Failed. ulResult=0x%08x", usrv);
                return HandOutAgreedKey(container, agreement.GetAlgID(), agreed.Data(),
                                        phKeyHandle);
            },
            SKFSwitch::UserKeys);
    });
}
