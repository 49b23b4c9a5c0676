// SM2 key agreement on the key: the blobs' 256-bit points go to the key as X | Y, its
// temporary points come back into blobs with the coordinates right-aligned.
#include <cstring>

#include "device/DeviceInterface.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "token/keys/SKFPublicKey.h"

namespace {

// GM/T 0016 blobs mark an SM2 key by a BitLen of 256.
constexpr ULONG kSM2Bits = 256;
// The key takes and returns a point as X followed by Y: 2 × kSM2CoordinateSize bytes.
constexpr std::uint32_t kSM2PointLength = 2 * kSM2CoordinateSize;
// A blob's coordinate field is wider than an SM2 coordinate, and the value sits right-aligned at
// its end: a 64-byte field and a 32-byte coordinate give an offset of 32.
constexpr std::uint32_t kValueOffset = kEccCoordinateSize - kSM2CoordinateSize;

using SM2Point = std::uint8_t[kSM2PointLength];

// Only the last kSM2CoordinateSize bytes of each field are read; whatever the leading bytes hold
// is ignored.
void PointOf(const ECCPUBLICKEYBLOB& blob, SM2Point point) {
    std::memcpy(point, blob.XCoordinate + kValueOffset, kSM2CoordinateSize);
    std::memcpy(point + kSM2CoordinateSize, blob.YCoordinate + kValueOffset, kSM2CoordinateSize);
}

void BlobOf(const SM2Point point, ECCPUBLICKEYBLOB* blob) {
    // The whole blob is zeroed first, so the leading bytes of each coordinate field are zero.
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = kSM2Bits;
    std::memcpy(blob->XCoordinate + kValueOffset, point, kSM2CoordinateSize);
    std::memcpy(blob->YCoordinate + kValueOffset, point + kSM2CoordinateSize, kSM2CoordinateSize);
}

// Only BitLen is checked; the coordinates are taken as they stand.
bool BothSM2(const ECCPUBLICKEYBLOB* publicKey, const ECCPUBLICKEYBLOB* tempPublicKey) {
    return publicKey->BitLen == kSM2Bits && tempPublicKey->BitLen == kSM2Bits;
}

}  // namespace

// The key makes the temporary pair and writes the context; the IDevice is used as loaded, so the
// object must be connected.
QXR CSKeyDevice::GenerateAgreementDataWithECC(std::uint8_t* context, std::uint32_t contextLength,
                                              ECCPUBLICKEYBLOB* tempPublicKey) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyDevice::GenerateAgreementDataWithECC", &usrv);
    // Only the blob is checked here; context and its length go to the IDevice as given.
    if (!tempPublicKey) {
        usrv = QXR_INVALID_PARAM;
        SKF_LOG(LOG_ERR,
                "CSKeyDevice::GenerateAgreementDataWithECC NULL == pTempECCPubKeyBlob. usrv = "
                "0x%08x",
                usrv);
        return usrv;
    }
    SM2Point point;
    usrv = m_pIDevice.load()->GenerateAgreementDataWithECC(context, contextLength, point);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GenerateAgreementDataWithECC Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // The blob is filled only on success; on failure it stays as the caller left it.
    BlobOf(point, tempPublicKey);
    return usrv;
}

QXR CSKeyDevice::GenerateAgreementDataAndKeyWithECC(
    std::uint8_t* key, std::uint32_t* keyLength, std::uint32_t wantedKeyLength,
    std::uint16_t pubFileId, std::uint16_t priFileId, const ECCPUBLICKEYBLOB* sponsorPublicKey,
    const ECCPUBLICKEYBLOB* sponsorTempPublicKey, ECCPUBLICKEYBLOB* tempPublicKey, const BYTE* idB,
    ULONG idBLength, const BYTE* idA, ULONG idALength) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyDevice::GenerateAgreementDataAndKeyWithECC", &usrv);
    // Only the three blobs are checked here; key, keyLength and the identities go to the IDevice
    // as given.
    if (!sponsorPublicKey || !sponsorTempPublicKey || !tempPublicKey) {
        usrv = QXR_INVALID_PARAM;
        SKF_LOG(LOG_ERR,
                "CSKeyDevice::GenerateAgreementDataAndKeyWithECC NULL == pSponsorECCPubKeyBlob || "
                "NULL == pSponsorTempECCPubKeyBlob || NULL == pTempECCPubKeyBlob. usrv = 0x%08x",
                usrv);
        return usrv;
    }
    if (!BothSM2(sponsorPublicKey, sponsorTempPublicKey)) {
        usrv = QXR_INVALID_PARAM;
        SKF_LOG(LOG_ERR,
                "CSKeyDevice::GenerateAgreementDataAndKeyWithECC pSponsorECCPubKeyBlob->BitLen != "
                "256 || pSponsorTempECCPubKeyBlob->BitLen != 256. usrv = 0x%08x",
                usrv);
        return usrv;
    }
    SM2Point sponsor;
    SM2Point sponsorTemp;
    // Receives the responder's temporary point, which the key makes during this call.
    SM2Point own;
    PointOf(*sponsorPublicKey, sponsor);
    PointOf(*sponsorTempPublicKey, sponsorTemp);
    // The IDevice writes both the agreed key, into key, and the responder's temporary point, into
    // own.
    usrv = m_pIDevice.load()->GenerateAgreementDataAndKeyWithECC(
        key, keyLength, wantedKeyLength, pubFileId, priFileId, sponsor, sponsorTemp, own, idB,
        idBLength, idA, idALength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "m_pIDevice->GenerateAgreementDataAndKeyWithECC Failed. usrv = 0x%08x",
                usrv);
        return usrv;
    }
    // The agreed key is already in key; only the temporary point still needs converting to a blob.
    BlobOf(own, tempPublicKey);
    return usrv;
}

QXR CSKeyDevice::GenerateKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                                    std::uint32_t wantedKeyLength, std::uint16_t pubFileId,
                                    std::uint16_t priFileId, const std::uint8_t* context,
                                    std::uint32_t contextLength, const ECCPUBLICKEYBLOB* publicKey,
                                    const ECCPUBLICKEYBLOB* tempPublicKey, const BYTE* idB,
                                    ULONG idBLength, const BYTE* idA, ULONG idALength) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyDevice::GenerateKeyWithECC", &usrv);
    // The null checks come first because BothSM2 reads both blobs; in this step it is the
    // responder's keys that must be SM2.
    if (!publicKey || !tempPublicKey || !BothSM2(publicKey, tempPublicKey)) {
        usrv = QXR_INVALID_PARAM;
        SKF_LOG(LOG_ERR, "CSKeyDevice::GenerateKeyWithECC invalid responder key. usrv = 0x%08x",
                usrv);
        return usrv;
    }
    SM2Point responder;
    SM2Point responderTemp;
    PointOf(*publicKey, responder);
    PointOf(*tempPublicKey, responderTemp);
    usrv = m_pIDevice.load()->GenerateKeyWithECC(key, keyLength, wantedKeyLength, pubFileId,
                                                 priFileId, context, contextLength, responder,
                                                 responderTemp, idB, idBLength, idA, idALength);
    // Nothing comes back as a blob: the agreed key is written by the IDevice straight into key.
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "m_pIDevice->GenerateKeyWithECC Failed. usrv = 0x%08x", usrv);
    return usrv;
}
