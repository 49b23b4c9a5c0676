/*
 * Wraps a digest engine bound to the device behind a hash handle. DigestInit chooses SM3, SHA-1 or
 * SHA-256. For SM3 with a non-empty identifier, it first hashes the SM2 signer value Z from the
 * identifier and public key. It then restarts SM3 with Z already absorbed, so later DigestUpdate
 * and DigestFinal calls give the hash of Z followed by the message. Every method first checks
 * m_bHashReady, which the constructor sets only when both the engine and the device exist.
 */
#include "skf/crypto/SKeyHash.h"

#include <new>
#include <vector>

#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "token/Token.h"

namespace {

// Length of an SM3 output, the size of Z.
constexpr std::uint32_t kSM3Length = 32;
// The coordinate fields of ECCPUBLICKEYBLOB hold at most 512 bits.
constexpr ULONG kMaxPublicKeyBits = sizeof(ECCPUBLICKEYBLOB::XCoordinate) * 8;

}  // namespace

// With nothrow, a failed allocation yields null instead of an exception, and the constructor turns
// that into a handle that is not ready.
IDigesBase* CreateIDigesBase() { return new (std::nothrow) CDigestBase; }

CSKeyHash::CSKeyHash(CSKeyDevice* device)
    : CSKeyObject(SKOBJECT_HASH), m_pSKDevice(device), m_pIHashBase(CreateIDigesBase()) {
    // Without an engine or a device the object stays not ready, and every method returns
    // QXR_HASH_NOT_READY.
    if (!m_pIHashBase || !device) return;
    m_pIHashBase->SetDevice(device->GetIDevice());
    m_bHashReady = true;
}

CSKeyHash::~CSKeyHash() = default;

QXR CSKeyHash::DigestInit(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const std::uint8_t* pucID,
                          ULONG ulIDLen) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyHash::DigestInit", &usrv);
    STDALGID stdAlgId = kNoDigestAlgId;
    bool bSignerZ = false;
    if (!m_bHashReady) {
        SKF_LOG(LOG_ERR, "Init Failed.");
        usrv = QXR_HASH_NOT_READY;
    } else if (ulAlgID == SGD_SM3) {
        stdAlgId = STD_ALG_SM3;
        // Z is computed only when an identifier is given; SM3 with ulIDLen 0 is plain SM3 and
        // ignores pPubKey.
        bSignerZ = ulIDLen != 0;
    } else if (ulAlgID == SGD_SHA1) {
        stdAlgId = STD_ALG_SHA1;
    } else if (ulAlgID == SGD_SHA256) {
        stdAlgId = STD_ALG_SHA256;
    } else {
        usrv = QXR_INVALID_PARAM;
    }
    // BitLen above 512 would make the skip in _AbsorbSignerZ negative, so such a key is refused
    // here.
    if (bSignerZ && (!pPubKey || pPubKey->BitLen > kMaxPublicKeyBits)) usrv = QXR_INVALID_PARAM;
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Invalid Param!");
        return usrv;
    }
    // The Z path runs its own Init, so the general Init below is skipped.
    if (bSignerZ) return usrv = _AbsorbSignerZ(*pPubKey, pucID, ulIDLen);
    usrv = m_pIHashBase->Init(stdAlgId);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "DigestInit Failed! usrv = 0x%08x", usrv);
    return usrv;
}

// The engine hashes Z and is left with SM3 over Z, ready for the message.
QXR CSKeyHash::_AbsorbSignerZ(const ECCPUBLICKEYBLOB& publicKey, const std::uint8_t* id,
                              std::uint32_t idLength) {
    const std::uint32_t coordinateLength = publicKey.BitLen / 8;
    // Coordinates sit right-aligned in 64-byte fields; for BitLen 256, coordinateLength is 32 and
    // the first 32 bytes are skipped.
    const std::size_t skipped = sizeof publicKey.XCoordinate - coordinateLength;
    std::vector<std::uint8_t> input;
    QXR usrv = BuildSM2SignerZInput(id, idLength, publicKey.XCoordinate + skipped,
                                    publicKey.YCoordinate + skipped, coordinateLength, &input);
    if (usrv != QXR_OK) return usrv;
    usrv = m_pIHashBase->Init(STD_ALG_SM3);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "m_pIHashBase Init Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    std::uint8_t z[kSM3Length];
    std::uint32_t zLength = sizeof z;
    // A one-shot SM3 over the Z input produces Z.
    usrv =
        m_pIHashBase->Digest(input.data(), static_cast<std::uint32_t>(input.size()), z, &zLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Digest Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // Restarting the engine and feeding Z leaves it ready for the message, so DigestUpdate
    // continues the hash after Z.
    usrv = m_pIHashBase->Init(STD_ALG_SM3);
    if (usrv == QXR_OK) usrv = m_pIHashBase->Update(z, zLength);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "m_pIHashBase Update Failed. usrv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeyHash::DigestUpdate(const std::uint8_t* data, std::uint32_t length) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyHash::DigestUpdate", &usrv);
    if (!m_bHashReady) {
        SKF_LOG(LOG_ERR, "Init Failed.");
        return usrv = QXR_HASH_NOT_READY;
    }
    usrv = m_pIHashBase->Update(data, length);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "m_pIHashBase Update Failed! usrv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeyHash::DigestFinal(std::uint8_t* out, std::uint32_t* outLength) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyHash::DigestFinal", &usrv);
    if (!m_bHashReady) {
        SKF_LOG(LOG_ERR, "Init Failed.");
        return usrv = QXR_HASH_NOT_READY;
    }
    usrv = m_pIHashBase->Final(out, outLength);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "m_pIHashBase Final Failed! usrv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeyHash::Digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                      std::uint32_t* outLength) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeyHash::Digest", &usrv);
    if (!m_bHashReady) {
        SKF_LOG(LOG_ERR, "Init Failed.");
        return usrv = QXR_HASH_NOT_READY;
    }
    usrv = m_pIHashBase->Digest(data, length, out, outLength);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "m_pIHashBase Digest Failed! usrv = 0x%08x", usrv);
    return usrv;
}
