// The object behind a hash handle: a digest made on a device. SM3 with a signer's ID and
// public key hashes the SM2 signer's value Z first, so that the caller gets the digest an
// SM2 signature is made over.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class IDigesBase;

// A new digest engine with no algorithm and no device; null without memory.
IDigesBase* CreateIDigesBase();

class CSKeyHash final : public CSKeyObject {
public:
    explicit CSKeyHash(CSKeyDevice* device);

    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    CSKeyDevice* GetRelatedDevice() override { return GetSKDevice(); }

    // SGD_SM3 (with Z when ulIDLen is not 0), SGD_SHA1 or SGD_SHA256. Z takes a public key
    // of at most 512 bits and an ID of at most kSM2MaxSignerIdLength bytes.
    QXR DigestInit(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const std::uint8_t* pucID,
                   ULONG ulIDLen);
    QXR DigestUpdate(const std::uint8_t* data, std::uint32_t length);
    // A null out, or an out length below the digest's, answers the digest length and the
    // hash goes on.
    QXR DigestFinal(std::uint8_t* out, std::uint32_t* outLength);
    QXR Digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
               std::uint32_t* outLength);

private:
    ~CSKeyHash() override;

    QXR _AbsorbSignerZ(const ECCPUBLICKEYBLOB& publicKey, const std::uint8_t* id,
                       std::uint32_t idLength);

    CSKeyRef<CSKeyDevice> m_pSKDevice;
    std::unique_ptr<IDigesBase> m_pIHashBase;
    bool m_bHashReady = false;
};
