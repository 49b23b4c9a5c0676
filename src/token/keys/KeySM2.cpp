/*
 * Carries out the SM2 key's operations. Generation, signing and decryption run on the card with
 * the pair's private key file, while verification and encryption hand the public key to the card.
 * The public key is kept in m_publicKey as an ECCPUBLICKEYBLOB, converted from the card's TLV form
 * when it is read or generated. Signature byte order and ciphertext part order are rearranged
 * between the card's layout and the one callers see. Lengths follow the 256-bit curve: a 64-byte
 * signature, and a ciphertext longer than its data by C1 and C3.
 */
#include "token/keys/KeySM2.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "device/Device.h"
#include "platform/Log.h"
#include "token/keys/SKFPublicKey.h"

namespace {

constexpr std::uint32_t kSM2Bits = 256;
// Two halves of 32 bytes each, so 64 bytes in all.
constexpr std::uint32_t kSignatureLength = 2 * kSM2CoordinateSize;
// C1 (X || Y) and C3 around the ciphertext C2 of the data's length.
constexpr std::uint32_t kC1Length = 2 * kSM2CoordinateSize;
// C1 plus C3, so the ciphertext of n bytes of data is n plus this length.
constexpr std::uint32_t kCipherOverhead = kC1Length + kSM2HashSize;
// The most data the card encrypts or decrypts at once.
constexpr std::uint32_t kMaxDataLength = 256;
// The largest public key file the card hands out (RSA-2048).
constexpr std::uint32_t kMaxPublicKeyFileLength = 266;
constexpr std::uint32_t kCalgSM2Sign = 0x3E00;
constexpr std::uint32_t kCalgSM2KeyExchange = 0xBE00;

// Writes the two 32-byte halves of a signature, each in reversed byte order.
void ReverseHalves(const std::uint8_t* in, std::uint8_t* out) {
    // Used in both directions: Sign reverses the card's halves into the caller's order, and Verify
    // reverses the caller's halves back into the card's order.
    std::reverse_copy(in, in + kSM2CoordinateSize, out);
    std::reverse_copy(in + kSM2CoordinateSize, in + kSignatureLength, out + kSM2CoordinateSize);
}

}  // namespace

CKeySM2::CKeySM2(IDevice* device, std::int16_t containerIndex, std::int16_t pairIndex,
                 std::uint32_t keySpec)
    : CAsymKey(device, STD_ALG_SM2, containerIndex, pairIndex, keySpec) {}

QXR CKeySM2::Duplicate(IKey** key) {
    if (!key) return QXR_INVALID_PARAM;
    auto* copy =
        new (std::nothrow) CKeySM2(m_pIDevice, m_nContainerIndex, m_nPairIndex, m_dwKeySpec);
    if (!copy) return QXR_NO_MEMORY;
    _CopyPublicKeyTo(copy);
    *key = copy;
    return QXR_OK;
}

std::uint32_t CKeySM2::_CryptoApiAlgId() const {
    // Signature pairs map to one CryptoAPI algorithm value; every other kind maps to the
    // key-exchange one.
    return m_dwKeySpec == KEY_SPEC_SIGNATURE ? kCalgSM2Sign : kCalgSM2KeyExchange;
}

std::uint32_t CKeySM2::_KeyBits() const { return kSM2Bits; }

void CKeySM2::_StoreImportedKey() {
    // Reverses the byte order of X and Y of the blob in m_publicKey in place, so running it twice
    // restores the original.
    auto* x = m_publicKey + offsetof(ECCPUBLICKEYBLOB, XCoordinate);
    auto* y = m_publicKey + offsetof(ECCPUBLICKEYBLOB, YCoordinate);
    std::reverse(x, x + kEccCoordinateSize);
    std::reverse(y, y + kEccCoordinateSize);
}

QXR CKeySM2::_StoreCardPublicKey(const std::uint8_t* tlv, std::uint32_t length) {
    // The TLV is checked to be an SM2 public key before its coordinates are taken.
    if (!tlv || !IsSM2PublicKeyForm(tlv, length)) return QXR_KEY_INVALID;
    ECCPUBLICKEYBLOB blob;
    const QXR status = GetSM2PubKeyFromTLVData(tlv, length, &blob);
    if (status != QXR_OK) {
        QXLOG_ERR("GetSM2PubKeyFromTLVData Failed. rv = 0x%08x", status);
        return status;
    }
    // The stored length becomes exactly one ECCPUBLICKEYBLOB, which _PublicKeyBlob reads back.
    std::memcpy(m_publicKey, &blob, sizeof blob);
    m_dwPublicKeyLength = sizeof blob;
    return QXR_OK;
}

ECCPUBLICKEYBLOB CKeySM2::_PublicKeyBlob() const {
    ECCPUBLICKEYBLOB blob;
    // memcpy copies the blob out of the byte buffer, so the struct's alignment is not needed.
    std::memcpy(&blob, m_publicKey, sizeof blob);
    return blob;
}

QXR CKeySM2::_ReadPublicKeyFile() {
    // Sized for the largest file the card hands out; an SM2 file is smaller.
    std::uint8_t tlv[kMaxPublicKeyFileLength];
    std::uint32_t length = sizeof tlv;
    const QXR status = m_pIDevice->ExportPublicKey(_PublicKeyFile(), tlv, &length);
    if (status != QXR_OK) {
        QXLOG_ERR("ExportPublicKey Failed. rv = 0x%08x", status);
        return status;
    }
    return _StoreCardPublicKey(tlv, length);
}

QXR CKeySM2::GenKey(std::uint32_t) {
    QXR status = _CheckKeyFiles();
    if (status != QXR_OK) return status;
    DeviceBuffer publicKey{m_pIDevice};
    std::uint32_t length = 0;
    status = m_pIDevice->GenAsymKeyPair(STD_ALG_SM2, _PublicKeyFile(), _PrivateKeyFile(),
                                        &publicKey.bytes, &length);
    // Unlike the RSA key, nothing here creates missing key files and retries; a failure is
    // returned as it is.
    if (status != QXR_OK) return status;
    return _StoreCardPublicKey(publicKey.bytes, length);
}

QXR CKeySM2::Sign(const std::uint8_t* hash, std::uint32_t length, std::uint8_t* out,
                  std::uint32_t* outLength) {
    QXR status = _CheckKeyFiles();
    if (status != QXR_OK) return status;
    if (!outLength) return QXR_INVALID_PARAM;
    // A null out only reports the 64-byte signature length.
    if (!out) {
        *outLength = kSignatureLength;
        return QXR_OK;
    }
    if (*outLength < kSignatureLength) {
        *outLength = kSignatureLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::uint8_t signature[kSignatureLength];
    // The card writes into a local buffer, so out receives only the reordered signature.
    status = m_pIDevice->EccSignData(_PrivateKeyFile(), hash, length, signature);
    if (status != QXR_OK) return status;
    ReverseHalves(signature, out);
    *outLength = kSignatureLength;
    return QXR_OK;
}

QXR CKeySM2::Verify(const std::uint8_t* hash, std::uint32_t length, const std::uint8_t* signature,
                    std::uint32_t signatureLength) {
    if (!hash || !signature) return QXR_INVALID_PARAM;
    QXR status = _LoadPublicKey();
    if (status != QXR_OK) {
        QXLOG_ERR("Export PubKey Failed. rv = 0x%08x", status);
        return status;
    }
    const ECCPUBLICKEYBLOB blob = _PublicKeyBlob();
    // Only a 256-bit key and data of exactly the hash size are accepted.
    if (blob.BitLen != kSM2Bits || length != kSM2HashSize) {
        QXLOG_ERR("ECCPublicKey or DataLen error. pECCPubKeyBlob->BitLen = %d ulDataLen = %d",
                  blob.BitLen, length);
        return QXR_INVALID_PARAM;
    }
    if (signatureLength != kSignatureLength) return QXR_INVALID_PARAM;
    // A key without a device fails here, after the length checks.
    status = _CheckDevice();
    if (status != QXR_OK) return status;
    std::uint8_t tlv[kSM2PublicKeyTLVSize];
    status = ConvertSKFPubKeyToTLVPubKey(&blob, tlv, sizeof tlv);
    if (status != QXR_OK) {
        QXLOG_ERR("ConvertSKFPubKeyToTLVPubKey Failed. rv = 0x%08x", status);
        return status;
    }
    std::uint8_t cardSignature[kSignatureLength];
    // The caller's halves are reversed into the card's order before the card checks them.
    ReverseHalves(signature, cardSignature);
    status =
        m_pIDevice->VerifySign(tlv, sizeof tlv, hash, length, cardSignature, sizeof cardSignature);
    // The card's incorrect-data answer becomes an invalid signature; any other failure is returned
    // as it is.
    if (status == QXR_SW_INCORRECT_DATA) status = QXR_SIGNATURE_INVALID;
    if (status != QXR_OK) QXLOG_ERR("VerifySign Failed. rv = 0x%08x", status);
    return status;
}

QXR CKeySM2::AsymEncrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                         std::uint32_t* outLength, std::uint32_t) {
    // The data limit is checked first, so even a length query for more than 256 bytes fails.
    if (!in || !outLength || inLength > kMaxDataLength) return QXR_INVALID_PARAM;
    const std::uint32_t cipherLength = inLength + kCipherOverhead;
    if (!out) {
        *outLength = cipherLength;
        return QXR_OK;
    }
    if (*outLength < cipherLength) {
        *outLength = cipherLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    QXR status;
    // A container key loads its public key. An external key must already hold more than one
    // coordinate's worth of bytes, or it counts as not imported.
    if (!m_bExternal) {
        status = _LoadPublicKey();
        if (status != QXR_OK) {
            QXLOG_ERR("Export PubKey Failed. rv = 0x%08x", status);
            return status;
        }
    } else if (m_dwPublicKeyLength <= kSM2CoordinateSize) {
        QXLOG_ERR("PubKey is invalid or not imported. rv = 0x%08x", QXR_KEY_NOT_FOUND);
        return QXR_KEY_NOT_FOUND;
    }
    status = _CheckDevice();
    if (status != QXR_OK) return status;
    const ECCPUBLICKEYBLOB blob = _PublicKeyBlob();
    // The card answers C1 || C2 || C3.
    std::uint8_t card[kMaxDataLength + kCipherOverhead];
    std::uint32_t length = sizeof card;
    status = m_pIDevice->ExtECCEncrypt(&blob, in, inLength, card, &length);
    // The card's answer must be exactly the data length plus the overhead.
    if (status == QXR_OK && length != cipherLength) status = QXR_INVALID_DATA;
    if (status != QXR_OK) {
        QXLOG_ERR("m_pIDevice->ExtECCEncrypt Failed. dwInLen = %d. rv = 0x%08x", inLength, status);
        // The card's incorrect-data answer is reported as invalid data.
        return status == QXR_SW_INCORRECT_DATA ? QXR_INVALID_DATA : status;
    }
    // Reorders the card's C1 || C2 || C3 into C1 || C3 || C2. For 10 bytes of data, out gets C1's
    // 64 bytes, then C3 taken from after the card's 10 bytes of C2, then C2.
    std::memcpy(out, card, kC1Length);
    std::memcpy(out + kC1Length, card + kC1Length + inLength, kSM2HashSize);
    std::memcpy(out + kCipherOverhead, card + kC1Length, inLength);
    *outLength = cipherLength;
    return QXR_OK;
}

QXR CKeySM2::_Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint32_t order,
                      std::uint8_t* out, std::uint32_t* outLength) {
    // Room for a cipher blob that carries the most data the card takes, aligned so the byte buffer
    // can be used as the struct.
    alignas(ECCCIPHERBLOB) std::uint8_t buffer[EccCipherBlobSize(kMaxDataLength)];
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buffer);
    // The input is split into C1, C3 and C2 according to order, with C2 as long as the input minus
    // the overhead.
    QXR status = ECCCipherBlobI2O(kSM2Bits, blob, sizeof buffer, in, inLength,
                                  inLength - kCipherOverhead, order);
    if (status != QXR_OK) {
        QXLOG_ERR("ECCCipherBlobI2O Failed. rv = 0x%08x", status);
        return status;
    }
    return m_pIDevice->EccDecrypt(_PrivateKeyFile(), blob, out, outLength);
}

QXR CKeySM2::AsymDecrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                         std::uint32_t* outLength, std::uint32_t) {
    QXR status = _CheckKeyFiles();
    if (status != QXR_OK) return status;
    // inLength must exceed the overhead before the subtraction, so it cannot wrap; only a C2 of 1
    // to 256 bytes passes.
    if (!in || !outLength || inLength <= kCipherOverhead ||
        inLength - kCipherOverhead > kMaxDataLength)
        return QXR_INVALID_PARAM;
    if (!out) {
        *outLength = inLength - kCipherOverhead;
        return QXR_OK;
    }
    // C1 || C3 || C2, the order AsymEncrypt writes, is tried first. Only a key-not-found or
    // invalid-data failure retries with C1 || C2 || C3, and the second attempt's status is the one
    // returned.
    status = _Decrypt(in, inLength, ECC_CIPHER_C1C3C2, out, outLength);
    if (status == QXR_KEY_NOT_FOUND || status == QXR_INVALID_DATA) {
        QXLOG_WRN("  EccDecrypt Failed(iFlag=%d). rv = 0x%08x", 0, status);
        status = _Decrypt(in, inLength, ECC_CIPHER_C1C2C3, out, outLength);
        if (status != QXR_OK) QXLOG_ERR("  EccDecrypt Failed(iFlag=%d). rv = 0x%08x", 1, status);
    } else if (status != QXR_OK) {
        QXLOG_ERR("  EccDecrypt Failed(iFlag=%d). rv = 0x%08x", 0, status);
    }
    return status;
}
