// The container's key pairs: the signing pair generated on the key, the public keys of both
// pairs, and signatures with the signing pair. Each reads the record again first, so that a
// container deleted or replaced through another handle or process is noticed and a record
// written since (a certificate, another pair) is kept.
#include <cstring>

#include "device/Device.h"
#include "skf/container/SKeyContainer.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "softcrypto/Pkcs1V15.h"

namespace {

// The public key read from the key is not of the container's type.
constexpr QXR kPublicKeyTypeMismatch = 0xE2000306;
// Room for any public key text the key hands out.
constexpr std::uint32_t kPublicKeyTextSize = 1024;
// Longest digest EccSignData accepts; a longer one is rejected before the record is read or the
// token is touched.
constexpr std::uint32_t kSM2DigestLength = 32;
// Algorithm codes stored in the container record for the signing pair; GenAsymKeyPair picks one
// per supported algId, and 0 there means unsupported.
constexpr std::uint8_t kCardRSA1024 = 0xA1;
constexpr std::uint8_t kCardRSA2048 = 0xA2;
constexpr std::uint8_t kCardSM2 = 0xA4;

// The 2-byte length of the text's first item.
std::uint32_t FirstItemLength(const std::uint8_t* text) {
    // Bytes 1 and 2, after the one-byte tag, are a big-endian length; for example 'n' 01 00 gives
    // 256 and 'n' 00 80 gives 128.
    return static_cast<std::uint32_t>(text[1] << 8 | text[2]);
}

// 'x' 00 20 X 'y' 00 20 Y.
bool IsSM2PublicKeyText(const std::uint8_t* text) {
    // The x item is its tag, 2 length bytes and the coordinate, so the y tag sits at offset 3 +
    // kSM2CoordinateSize and its length follows it.
    return text[0] == 'x' && FirstItemLength(text) == kSM2CoordinateSize &&
           text[3 + kSM2CoordinateSize] == 'y' &&
           FirstItemLength(text + 3 + kSM2CoordinateSize) == kSM2CoordinateSize;
}

// The public key file's text; a key file made but never written reads as no key (zeros).
QXR ReadPublicKeyText(IDevice* device, std::uint16_t fileId, std::uint8_t* text) {
    // In: the room in text. Out: what the device wrote, which this helper drops because callers
    // parse text by its tags.
    std::uint32_t length = kPublicKeyTextSize;
    const QXR usrv = device->ExportPublicKey(fileId, text, &length);
    // QXR_INVALID_DATA is read as a key file with nothing written. Zeroing makes text[0] match
    // neither 'n' nor 'x', so the caller reports QXR_KEY_NOT_FOUND instead of a device error.
    if (usrv == QXR_INVALID_DATA) {
        std::memset(text, 0, kPublicKeyTextSize);
        return QXR_OK;
    }
    // Any other device error goes back to the caller unchanged.
    return usrv;
}

// The device layer's key buffer, freed at the end of the scope.
class CDeviceBuffer {
public:
    explicit CDeviceBuffer(IDevice* device) : m_pDevice(device) {}
    ~CDeviceBuffer() {
        // Frees only when the device call actually handed out a buffer, so an early failure before
        // allocation frees nothing.
        if (m_pBuffer) m_pDevice->FreeBuffer(&m_pBuffer);
    }
    // Copying is deleted so one buffer is never freed twice.
    CDeviceBuffer(const CDeviceBuffer&) = delete;
    CDeviceBuffer& operator=(const CDeviceBuffer&) = delete;

    // The device writes the address of its buffer through this pointer.
    std::uint8_t** Out() { return &m_pBuffer; }
    const std::uint8_t* Data() const { return m_pBuffer; }

private:
    IDevice* m_pDevice;
    std::uint8_t* m_pBuffer = nullptr;
};

}  // namespace

// Two-call pattern: with out null, *length receives the blob size; otherwise *length must be at
// least that size, and it is set to the size written. length itself must not be null.
QXR CSKeyContainer::ExportPublicKey(bool bSign, BYTE* out, ULONG* length) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::ExportPublicKey", &usrv);
    if (!length) return usrv = QXR_INVALID_PARAM;
    usrv = _ReloadContainInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    const std::uint8_t type = m_containerInfo.type;
    // Only RSA and SM2 containers can hold a pair; any other type fails before the device is asked
    // for a key file.
    if (type != CONTAINER_TYPE_RSA && type != CONTAINER_TYPE_SM2) {
        SKF_LOG(LOG_ERR, "Container type invalid! Container : %s", _Name().c_str());
        return usrv = QXR_KEY_NOT_FOUND;
    }
    // bSign selects the signing pair's public key file or the other pair's.
    const std::uint16_t fileId = GetPubKeyID(bSign);
    // Zero-filled so bytes the device leaves unwritten read as zeros when the tags are checked.
    std::uint8_t text[kPublicKeyTextSize] = {};
    usrv = ReadPublicKeyText(m_pSKDevice->GetIDevice(), fileId, text);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ExportPublicKey failed! usrv = 0x%08x, PubKeyID : 0x%4x", usrv, fileId);
        return usrv;
    }
    STDALGID algId = STD_ALG_SM2;
    std::uint32_t blobSize = sizeof(ECCPUBLICKEYBLOB);
    if (type == CONTAINER_TYPE_RSA) {
        // An RSA key's text opens with the modulus item 'n', so a missing or zeroed file fails
        // here.
        if (text[0] != 'n') {
            SKF_LOG(LOG_ERR, "The Key is not exist! Container : %s, The PubKeyID is 0x%04x",
                    _Name().c_str(), fileId);
            return usrv = QXR_KEY_NOT_FOUND;
        }
        // The modulus length picks the algorithm: 128 gives RSA-1024 and 256 gives RSA-2048; any
        // other length is refused.
        const std::uint32_t modulusLength = FirstItemLength(text);
        if (modulusLength != 128 && modulusLength != 256) {
            SKF_LOG(LOG_ERR, "The tag is wrong! Container : %s", _Name().c_str());
            return usrv = QXR_ALG_NOT_SUPPORTED;
        }
        algId = modulusLength == 128 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048;
        blobSize = sizeof(RSAPUBLICKEYBLOB);
    } else if (!IsSM2PublicKeyText(text)) {
        SKF_LOG(LOG_ERR, "The Key is not exist! Container : %s", _Name().c_str());
        return usrv = QXR_KEY_NOT_FOUND;
    }
    // The size query runs only after the key's presence is checked, so asking for the size of a
    // missing key already fails.
    if (!out) {
        *length = blobSize;
        return usrv;
    }
    if (*length < blobSize) {
        SKF_LOG(LOG_ERR, "The buffer is too small!");
        return usrv = QXR_BUFFER_TOO_SMALL;
    }
    // The whole text buffer is passed, not the length the device reported, so the conversion
    // relies on the tags and item lengths.
    usrv = _GetPubKeyFromTVLData(algId, text, sizeof text, out);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetPubKeyFromSourceData failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    *length = blobSize;
    SKF_LOG(LOG_INF, "ExportPublicKey-dwDataLen:%d", blobSize);
    return usrv;
}

// Always writes the signing pair's key files, whatever the container held before, and returns the
// new public key in publicKeyBlob.
QXR CSKeyContainer::GenAsymKeyPair(STDALGID algId, void* publicKeyBlob) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::GenAsymKeyPair", &usrv);
    // An algId other than RSA-1024, RSA-2048 or SM2 maps to 0.
    const std::uint8_t cardAlgorithm = algId == STD_ALG_RSA_1024   ? kCardRSA1024
                                       : algId == STD_ALG_RSA_2048 ? kCardRSA2048
                                       : algId == STD_ALG_SM2      ? kCardSM2
                                                                   : 0;
    if (!cardAlgorithm) {
        SKF_LOG(LOG_ERR, "AlgID not support! Container : %s", _Name().c_str());
        return usrv = QXR_ALG_NOT_SUPPORTED;
    }
    // The algorithm is checked first, so an unsupported algId with a null blob yields
    // QXR_ALG_NOT_SUPPORTED.
    if (!publicKeyBlob) return usrv = QXR_INVALID_PARAM;
    usrv = _ReloadContainInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    IDevice* device = m_pSKDevice->GetIDevice();
    // Declared before the device call so the device's buffer is freed on every later return,
    // including the failures below.
    CDeviceBuffer key(device);
    std::uint32_t keyLength = 0;
    // The device generates the pair into the signing files and returns the public key as
    // tag-length text in its own buffer.
    usrv =
        device->GenAsymKeyPair(algId, GetPubKeyID(true), GetPriKeyID(true), key.Out(), &keyLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GenAsymKeyPair(%d) failed! usrv = 0x%08x, Container : %s", 1, usrv,
                _Name().c_str());
        return usrv;
    }
    // Reads exactly keyLength bytes and writes the blob type that matches algId, ECC for SM2 and
    // RSA otherwise.
    usrv = _GetPubKeyFromTVLData(algId, key.Data(), keyLength, publicKeyBlob);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_GetPubKeyFromTVLData failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // The container type follows the new pair, so generating SM2 in an RSA container turns it into
    // an SM2 container. If the steps above fail, the record is left unchanged even though the
    // token may already hold the new pair.
    m_containerInfo.type = algId == STD_ALG_SM2 ? CONTAINER_TYPE_SM2 : CONTAINER_TYPE_RSA;
    _MarkPairMade(KEY_PAIR_SIGNATURE, KEY_USAGE_SIGNATURE, cardAlgorithm);
    // Only this write makes the change lasting; _MarkPairMade touched the in-memory record alone.
    usrv = _UpdateContainerInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    // Raised only after the record is saved, so listeners never see a half-updated container.
    m_pSKeyApplication->SetObjectChangeEvent();
    return usrv;
}

// PKCS#1 v1.5 signature padding is done here in software; the token runs only the raw private-key
// operation over the padded block.
QXR CSKeyContainer::RSASignData(const BYTE* data, ULONG dataLength, BYTE* out, ULONG* length) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::RSASignData", &usrv);
    if (!data || !length) return usrv = QXR_INVALID_PARAM;
    usrv = _ReloadContainInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    if (m_containerInfo.type == CONTAINER_TYPE_NONE) {
        SKF_LOG(LOG_ERR, "The key is not found! Container : %s", _Name().c_str());
        return usrv = QXR_KEY_NOT_FOUND;
    }
    IDevice* device = m_pSKDevice->GetIDevice();
    const std::uint16_t fileId = GetPubKeyID(true);
    std::uint8_t text[kPublicKeyTextSize] = {};
    std::uint32_t textLength = sizeof text;
    // Read directly rather than through ReadPublicKeyText, so a key file that was never written
    // returns the device's error instead of QXR_KEY_NOT_FOUND.
    usrv = device->ExportPublicKey(fileId, text, &textLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Container:%s ExportPublicKey failed! usrv = 0x%08x, PubKeyID : 0x%4x",
                _Name().c_str(), usrv, fileId);
        return usrv;
    }
    // The key text and the record must both say RSA, so an SM2 container gets
    // kPublicKeyTypeMismatch.
    if (text[0] != 'n' || m_containerInfo.type != CONTAINER_TYPE_RSA) {
        SKF_LOG(LOG_ERR, "Container type Dosen't match PubKey! Container : %s", _Name().c_str());
        return usrv = kPublicKeyTypeMismatch;
    }
    // The modulus length from the key text sets the size of the padded block and of the signature,
    // for example 256 for a 2048-bit key.
    const std::uint32_t blockLength = FirstItemLength(text);
    // Widened to 64 bits so a dataLength near the ULONG maximum cannot wrap the sum and slip past
    // the check.
    if (std::uint64_t{dataLength} + kPkcs1Overhead > blockLength) {
        SKF_LOG(LOG_ERR, "The InputDataLen is invalid! Container : %s", _Name().c_str());
        return usrv = QXR_INVALID_PARAM;
    }
    std::uint8_t block[MAX_RSA_MODULUS_LEN];
    usrv = Pkcs1V15Encode(data, dataLength, kPkcs1BlockTypeSignature, blockLength, block);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Pkcs1V15Encode Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    std::uint8_t signature[MAX_RSA_MODULUS_LEN];
    std::uint32_t signatureLength = sizeof signature;
    usrv = device->RSASignData(GetPriKeyID(true), block, blockLength, signature, &signatureLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Container: %s RSASignData failed! usrv = 0x%08x", _Name().c_str(), usrv);
        return usrv;
    }
    // The size query comes after signing, so even a query with out null makes the token sign once.
    if (!out) {
        *length = signatureLength;
        return usrv;
    }
    if (*length < signatureLength) {
        SKF_LOG(LOG_ERR, "The buffer is too small!");
        return usrv = QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, signature, signatureLength);
    *length = signatureLength;
    return usrv;
}

QXR CSKeyContainer::EccSignData(const BYTE* digest, ULONG digestLength,
                                ECCSIGNATUREBLOB* signature) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::EccSignData", &usrv);
    // Digests of 0 to 32 bytes are accepted; the Z value, if any, must already be folded into the
    // digest.
    if (!digest || !signature || digestLength > kSM2DigestLength) return usrv = QXR_INVALID_PARAM;
    usrv = _ReloadContainInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    if (m_containerInfo.type != CONTAINER_TYPE_SM2) {
        SKF_LOG(LOG_ERR, "ContainerType Not Match. m_containerInfo.bType = %d",
                m_containerInfo.type);
        return usrv = QXR_KEY_NOT_FOUND;
    }
    // The token returns r followed by s, each kSM2CoordinateSize bytes long.
    std::uint8_t rs[2 * kSM2CoordinateSize];
    usrv = m_pSKDevice->GetIDevice()->EccSignData(GetPriKeyID(true), digest, digestLength, rs);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "EccSignData Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // Each field's full size is passed, so a field wider than the coordinate takes the value
    // left-padded.
    PadLeftCopy(signature->r, sizeof signature->r, rs, kSM2CoordinateSize);
    PadLeftCopy(signature->s, sizeof signature->s, rs + kSM2CoordinateSize, kSM2CoordinateSize);
    return usrv;
}

// Changes only the in-memory record; the caller must call _UpdateContainerInfo to save it.
void CSKeyContainer::_MarkPairMade(std::uint32_t pair, std::uint8_t usage,
                                   std::uint8_t cardAlgorithm) {
    m_containerInfo.usage[pair] = usage;
    // The pair is marked as holding both a public and a private part.
    m_containerInfo.presence[pair] = KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE;
    m_containerInfo.algorithm[pair] = cardAlgorithm;
    // The key-block attributes are filled only for a PKCS#11 application.
    if (!m_pSKeyApplication->IsPKCS11App()) return;
    // Only the exchange pair may wrap and unwrap; the other flags are set to 1 for either pair.
    const std::uint8_t wraps = pair == KEY_PAIR_EXCHANGE ? 1 : 0;
    ContainerKeyBlock& block = m_containerInfo.keyBlocks[pair];
    // Subject and identifier are emptied by zeroing their first byte.
    block.subject[0] = 0;
    block.idLength[0] = 0;
    block.derive = 1;
    block.wrap = wraps;
    block.unwrap = wraps;
    block.encrypt = 1;
    block.decrypt = 1;
    block.sign = 1;
    block.verify = 1;
}
