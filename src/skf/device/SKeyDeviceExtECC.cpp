// SM2 on the key with keys the caller passes in: signature checks, encryption, decryption and
// signatures. The key takes 256-bit values as their 32 bytes, which the GM/T 0016 blobs hold
// right-aligned in 64-byte fields.
#include <algorithm>
#include <cstring>

#include "device/DeviceInterface.h"
#include "device/EccBlob.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "token/keys/SKFPublicKey.h"

namespace {

// Every key blob passed in must declare exactly this BitLen, and every digest must be exactly
// kSM2DigestLength bytes.
constexpr ULONG kSM2Bits = 256;
constexpr ULONG kSM2DigestLength = 32;
constexpr ULONG kMaxSM2PlainTextLength = 256;
// X then Y, each as its 32 bytes: 64 bytes in all, the C1 point of an SM2 ciphertext.
constexpr std::uint32_t kSM2PointLength = 2 * kSM2CoordinateSize;
// The key's ciphertext is the plaintext's length plus this much (C1 and the C3 hash). For example,
// 10 bytes of plaintext must come back as kSM2CipherOverhead + 10 bytes.
constexpr std::uint32_t kSM2CipherOverhead = kSM2PointLength + kSM2HashSize;
// 64 - 32 = 32: a value starts at byte 32 of its blob field, after the leading padding.
constexpr std::uint32_t kValueOffset = kEccCoordinateSize - kSM2CoordinateSize;

// ValueOf takes a reference to a 64-byte array, and PadLeftCopy fills sizeof the field, so r and
// PrivateKey must have the size this offset arithmetic assumes.
static_assert(sizeof(ECCSIGNATUREBLOB::r) == kEccCoordinateSize &&
              sizeof(ECCPRIVATEKEYBLOB::PrivateKey) == kEccCoordinateSize);

// n - 2, big-endian, n the order of the SM2 curve's base point: the largest private key d
// that signs, as a signature divides by 1 + d modulo n.
constexpr std::uint8_t kSM2LargestSigningKey[kSM2CoordinateSize] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x21};

// The 32 bytes of a 256-bit value in its 64-byte field.
const std::uint8_t* ValueOf(const std::uint8_t (&field)[kEccCoordinateSize]) {
    // The leading kValueOffset bytes are never read, so a field is taken only by its last 32
    // bytes.
    return field + kValueOffset;
}

// An SM2 private key d signs only in 1..n-2.
bool IsSM2SigningKey(const std::uint8_t* d) {
    // d = 0 cannot sign and is turned away here.
    const bool zero = std::all_of(d, d + kSM2CoordinateSize, [](std::uint8_t b) { return b == 0; });
    // memcmp on two equal-length big-endian arrays orders them as unsigned numbers, so d equal to
    // the table passes and any larger d fails.
    return !zero && std::memcmp(d, kSM2LargestSigningKey, kSM2CoordinateSize) <= 0;
}

}  // namespace

// Checks the sizes, turns the public key into the TLV key text, packs r and s as 32 + 32 bytes and
// has the key check them against the 32-byte digest.
QXR CSKeyDevice::ECCVerify(const ECCPUBLICKEYBLOB* publicKey, const BYTE* digest,
                           ULONG digestLength, const ECCSIGNATUREBLOB* signature) {
    // Each return assigns usrv, whose address lines holds, so that lines sees the final result.
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::ECCVerify", &usrv);
    if (!publicKey || !digest || !signature) {
        SKF_LOG(LOG_ERR, "pECCPubKeyBlob == NULL || pbData == NULL || pSignature == NULL");
        return usrv = QXR_INVALID_PARAM;
    }
    // The digest is taken as already computed; a message of any other length is refused, not
    // hashed.
    if (publicKey->BitLen != kSM2Bits || digestLength != kSM2DigestLength) {
        SKF_LOG(LOG_ERR, "parameter error. pECCPubKeyBlob->BitLen = %d ulDataLen = %d",
                publicKey->BitLen, digestLength);
        return usrv = QXR_INVALID_PARAM;
    }
    std::uint8_t keyText[kSM2PublicKeyTLVSize];
    // On failure, the conversion's own code is returned unchanged.
    usrv = ConvertSKFPubKeyToTLVPubKey(publicKey, keyText, sizeof keyText);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ConvertSKFPubKeyToTLVPubKey Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // r then s, each the low 32 bytes of its 64-byte blob field.
    std::uint8_t rs[2 * kSM2CoordinateSize];
    std::memcpy(rs, ValueOf(signature->r), kSM2CoordinateSize);
    std::memcpy(rs + kSM2CoordinateSize, ValueOf(signature->s), kSM2CoordinateSize);
    // A signature that does not match comes back as the device's error code, passed on as is.
    usrv =
        m_pIDevice.load()->VerifySign(keyText, sizeof keyText, digest, digestLength, rs, sizeof rs);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "VerifySign Failed. usrv = 0x%08x", usrv);
    return usrv;
}

// Encrypts on the key and spreads its X | Y | C2 | C3 answer into the caller's GM/T 0016 cipher
// blob.
QXR CSKeyDevice::ExtECCEncrypt(const ECCPUBLICKEYBLOB* publicKey, const BYTE* plainText,
                               ULONG plainTextLength, ECCCIPHERBLOB* cipherText) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::ExtECCEncrypt", &usrv);
    if (!publicKey || !plainText || !cipherText) {
        SKF_LOG(LOG_ERR, "pECCPubKeyBlob == NULL || pbPlainText == NULL || pCipherText == NULL");
        return usrv = QXR_INVALID_PARAM;
    }
    // The plaintext must be 1 to 256 bytes; an empty plaintext is refused.
    if (publicKey->BitLen != kSM2Bits || plainTextLength == 0 ||
        plainTextLength > kMaxSM2PlainTextLength) {
        SKF_LOG(LOG_ERR,
                "ExtECCEncrypt:Parameter error. pECCPubKeyBlob->BitLen = %d ulPlainTextLen = %d",
                publicKey->BitLen, plainTextLength);
        return usrv = QXR_INVALID_PARAM;
    }
    // X | Y | C2 | C3
    std::uint8_t reply[kSM2CipherOverhead + kMaxSM2PlainTextLength];
    // In: the reply buffer's capacity. Out: the bytes the key answered.
    std::uint32_t replyLength = sizeof reply;
    usrv = m_pIDevice.load()->ExtECCEncrypt(publicKey, plainText, plainTextLength, reply,
                                            &replyLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "m_pIDevice->ExtECCEncrypt Failed. ulPlainTextLen = %d. usrv = 0x%08x",
                plainTextLength, usrv);
        return usrv;
    }
    // Any other count would shift C2 and C3 in the blob, so it is refused as QXR_INVALID_DATA.
    if (replyLength != kSM2CipherOverhead + plainTextLength) {
        SKF_LOG(LOG_ERR, "m_pIDevice->ExtECCEncrypt answered %d bytes for %d.", replyLength,
                plainTextLength);
        return usrv = QXR_INVALID_DATA;
    }
    // The caller's cipherText must hold EccCipherBlobSize(plainTextLength) bytes.
    usrv = ECCCipherBlobI2O(kSM2Bits, cipherText, EccCipherBlobSize(plainTextLength), reply,
                            replyLength, plainTextLength, ECC_CIPHER_C1C2C3);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "ECCCipherBlobI2O Failed. usrv = 0x%08x", usrv);
    return usrv;
}

// Decrypts with the private key's low 32 bytes. With a null plainText, it answers only the length
// needed.
QXR CSKeyDevice::ExtECCDecrypt(const ECCPRIVATEKEYBLOB* privateKey, const ECCCIPHERBLOB* cipherText,
                               BYTE* plainText, ULONG* plainTextLength) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::ExtECCDecrypt", &usrv);
    // These nulls are refused without a log line.
    if (!privateKey || !cipherText || !plainTextLength) return usrv = QXR_INVALID_PARAM;
    if (privateKey->BitLen != kSM2Bits) {
        SKF_LOG(LOG_ERR, "Invalid Parameter. pECCPriKeyBlob->BitLen=%d", privateKey->BitLen);
        return usrv = QXR_INVALID_PARAM;
    }
    // The same 256-byte cap as encryption, checked before the length query so that a query never
    // reports more.
    if (cipherText->CipherLen > kMaxSM2PlainTextLength) {
        SKF_LOG(LOG_ERR, "Invalid Parameter. pCipherText->CipherLen=%d", cipherText->CipherLen);
        return usrv = QXR_INVALID_PARAM;
    }
    // The length query: the plaintext has as many bytes as C2, so CipherLen is answered without
    // using the key.
    if (!plainText) {
        *plainTextLength = cipherText->CipherLen;
        return usrv;
    }
    if (*plainTextLength < cipherText->CipherLen) {
        SKF_LOG(LOG_ERR, "Buffer too small. *pulPlainTextLen=%d", *plainTextLength);
        return usrv = QXR_BUFFER_TOO_SMALL;
    }
    // C1 rebuilt from the low 32 bytes of X and of Y.
    std::uint8_t point[kSM2PointLength];
    std::memcpy(point, ValueOf(cipherText->XCoordinate), kSM2CoordinateSize);
    std::memcpy(point + kSM2CoordinateSize, ValueOf(cipherText->YCoordinate), kSM2CoordinateSize);
    // length carries the caller's capacity in and the key's count out; *plainTextLength changes
    // only on success.
    std::uint32_t length = *plainTextLength;
    usrv =
        m_pIDevice.load()->ExtECCDecrypt(ValueOf(privateKey->PrivateKey), kSM2CoordinateSize, point,
                                         sizeof point, cipherText->Cipher, cipherText->CipherLen,
                                         cipherText->HASH, kSM2HashSize, plainText, &length);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ExtECCDecrypt Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    *plainTextLength = length;
    return usrv;
}

// Signs a 32-byte digest with the caller's private key and writes r and s right-aligned into the
// signature blob.
QXR CSKeyDevice::ExtECCSign(const ECCPRIVATEKEYBLOB* privateKey, const BYTE* digest,
                            ULONG digestLength, ECCSIGNATUREBLOB* signature) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::ExtECCSign", &usrv);
    if (!privateKey || !digest || !signature || privateKey->BitLen != kSM2Bits ||
        digestLength != kSM2DigestLength)
        return usrv = QXR_INVALID_PARAM;
    // Keys outside 1..n-2 are refused before the key sees them.
    if (!IsSM2SigningKey(ValueOf(privateKey->PrivateKey))) return usrv = QXR_INVALID_PARAM;
    std::uint8_t rs[2 * kSM2CoordinateSize];
    usrv = m_pIDevice.load()->ExtEccSign(ValueOf(privateKey->PrivateKey), kSM2CoordinateSize,
                                         digest, digestLength, rs);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ExtEccSign Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // The 32-byte r and s go to the end of each 64-byte field, with the bytes before them padded.
    PadLeftCopy(signature->r, sizeof signature->r, rs, kSM2CoordinateSize);
    PadLeftCopy(signature->s, sizeof signature->s, rs + kSM2CoordinateSize, kSM2CoordinateSize);
    return usrv;
}
