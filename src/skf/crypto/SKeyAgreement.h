// The object behind an agreement handle: the initiator's side of an SM2 key agreement with
// a container's signing pair. It keeps what the token handed out with the temporary public
// key, the initiator's identifier and the algorithm of the key to agree, for the last step.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "skf/container/SKeyContainer.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

// The identifiers of an agreement's sides have 1 to 32 bytes.
inline constexpr ULONG kMaxAgreementIDLength = 32;

class CSKeyAgreement final : public CSKeyObject {
public:
    CSKeyAgreement(CSKeyContainer* container, ULONG ulAlgID)
        : CSKeyObject(SKOBJECT_AGREEMENT),
          m_pSKeyContainer(container),
          m_pSKDevice(container ? container->GetSKDevice() : nullptr),
          m_ulAlgID(ulAlgID) {}

    CSKeyContainer* GetSKeyContainer() const { return m_pSKeyContainer.Get(); }
    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    CSKeyDevice* GetRelatedDevice() override { return GetSKDevice(); }
    ULONG GetAlgID() const { return m_ulAlgID; }

    // Keeps the initiator's identifier and has the token make the temporary pair.
    QXR GenerateAgreementDataWithECC(const BYTE* pbID, ULONG ulIDLen,
                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob);
    // The agreed key from the responder's public keys and identifier into key (room
    // *keyLength); the signing pair in the key files pubFileId and priFileId.
    QXR GenerateKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength, std::uint16_t pubFileId,
                           std::uint16_t priFileId, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                           const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                           ULONG ulIDLen);

private:
    ~CSKeyAgreement() override = default;

    std::uint8_t m_abAgreementContext[32] = {};
    std::uint8_t m_abID[kMaxAgreementIDLength] = {};
    ULONG m_ulIDLen = 0;
    CSKeyRef<CSKeyContainer> m_pSKeyContainer;
    CSKeyRef<CSKeyDevice> m_pSKDevice;
    ULONG m_ulAlgID = 0;
};
