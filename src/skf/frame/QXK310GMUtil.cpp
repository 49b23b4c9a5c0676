/*
 * Key texts are read through CKeyTextReader and written through PutItem or direct byte stores. The
 * reader checks each tag and the room left in the text before it hands out a pointer into the
 * text, and the writers never run past the length they first report. Every RSA value sits
 * right-aligned in its fixed blob field. PadLeftCopy puts values there, and the writers and
 * RsaValuesOfBlob find them at the field's end minus BitLen / 8 or BitLen / 16 bytes. Public-key
 * texts carry 2-byte lengths and private-key texts carry 1-byte lengths. Device records and access
 * rights are mapped to SKF values through fixed tables of bits and bytes.
 */
#include "skf/frame/QXK310GMUtil.h"

#include <cstring>

#include "device/EccBlob.h"
#include "skf/frame/SKFLog.h"

namespace {

// Each item of a key text starts with one of these tag bytes, and the reader refuses an item whose
// first byte is not the tag asked for.
constexpr std::uint8_t kTagModulus = 'n';
constexpr std::uint8_t kTagPublicExponent = 'e';
constexpr std::uint8_t kTagPrivateExponent = 'd';
constexpr std::uint8_t kTagPrime1 = 'p';
constexpr std::uint8_t kTagPrime2 = 'q';
constexpr std::uint8_t kTagPrime1Exponent = 'P';
constexpr std::uint8_t kTagPrime2Exponent = 'Q';
constexpr std::uint8_t kTagCoefficient = 'I';
// Every public exponent read or written here is exactly this many bytes, whatever length the text
// states for it.
constexpr std::uint32_t kExponentSize = MAX_RSA_EXPONENT_LEN;

// Only these two ids count as RSA; the public-key dispatch sends any other id to the SM2 branch or
// refuses it.
bool IsRSAAlgorithm(STDALGID algId) {
    return algId == STD_ALG_RSA_1024 || algId == STD_ALG_RSA_2048;
}

bool IsRSABitLength(ULONG bits) { return bits == 1024 || bits == 2048; }

// Reads the items of a key text one after the other, each a tag, a big-endian length of
// lengthSize bytes and the value.
class CKeyTextReader {
public:
    // length is the whole text's size; lengthSize is 2 for public-key texts and 1 for private-key
    // texts.
    CKeyTextReader(const std::uint8_t* text, std::uint32_t length, std::uint32_t lengthSize)
        : m_pText(text), m_dwLength(length), m_dwLengthSize(lengthSize) {}

    // The next item's value of the size the caller expects, whatever its length says.
    // QXR_INVALID_KEY_BLOB for another tag or a text that ends before the item does.
    QXR Next(std::uint8_t tag, std::uint32_t valueSize, const std::uint8_t** value) {
        // A text that ends inside the tag and length header is reported as too short before the
        // tag is compared.
        QXR status = _CheckTag(tag);
        if (status == QXR_OK) status = _Take(valueSize, value);
        return status;
    }

    // The next item's value of the size its length gives, which must not exceed maxSize.
    QXR NextSized(std::uint8_t tag, std::uint32_t maxSize, const std::uint8_t** value,
                  std::uint32_t* valueSize) {
        QXR status = _CheckTag(tag);
        if (status != QXR_OK) return status;
        std::uint32_t size = 0;
        // The length bytes are read big-endian: with lengthSize 2, the bytes 01 00 give 256.
        for (std::uint32_t i = 0; i < m_dwLengthSize; ++i)
            size = size << 8 | m_pText[m_dwOffset + 1 + i];
        // Checking against maxSize before _Take keeps the size handed back within the destination
        // field the caller named.
        if (size > maxSize) {
            SKF_LOG(LOG_ERR, "The value is too long! Length = %u", size);
            return QXR_INVALID_KEY_BLOB;
        }
        *valueSize = size;
        return _Take(size, value);
    }

private:
    QXR _CheckTag(std::uint8_t tag) const {
        // The unsigned subtraction cannot wrap, since _Take only advances the offset after
        // checking that the item fits, so m_dwOffset never passes m_dwLength.
        if (m_dwLength - m_dwOffset < 1 + m_dwLengthSize) return _TooShort();
        if (m_pText[m_dwOffset] != tag) {
            SKF_LOG(LOG_ERR, "The Tag is wrong!");
            return QXR_INVALID_KEY_BLOB;
        }
        return QXR_OK;
    }

    QXR _Take(std::uint32_t valueSize, const std::uint8_t** value) {
        // The item needs its tag, its length bytes and its value. A 256-byte modulus with a 2-byte
        // length needs 259 bytes left, and its value starts 3 bytes past the offset.
        if (m_dwLength - m_dwOffset < 1 + m_dwLengthSize + valueSize) return _TooShort();
        *value = m_pText + m_dwOffset + 1 + m_dwLengthSize;
        m_dwOffset += 1 + m_dwLengthSize + valueSize;
        return QXR_OK;
    }

    static QXR _TooShort() {
        SKF_LOG(LOG_ERR, "The key data is too short!");
        return QXR_INVALID_KEY_BLOB;
    }

    const std::uint8_t* m_pText;
    std::uint32_t m_dwLength;
    std::uint32_t m_dwLengthSize;
    // Starts at the text's first byte and only grows, one whole item at a time.
    std::uint32_t m_dwOffset = 0;
};

// Writes the tag, one length byte and the value, then returns the byte after them. Only the low
// byte of size is stored; the callers here pass 64 or 128.
std::uint8_t* PutItem(std::uint8_t* out, std::uint8_t tag, const std::uint8_t* value,
                      std::uint32_t size) {
    *out++ = tag;
    *out++ = static_cast<std::uint8_t>(size);
    std::memcpy(out, value, size);
    return out + size;
}

QXR GetRSAPubKeyFromTVLData(STDALGID algId, const std::uint8_t* text, std::uint32_t length,
                            RSAPUBLICKEYBLOB* publicKey) {
    constexpr std::uint32_t kTwoByteLength = 2;
    CKeyTextReader reader(text, length, kTwoByteLength);
    const std::uint8_t* modulus = nullptr;
    std::uint32_t modulusSize = 0;
    const std::uint8_t* exponent = nullptr;
    QXR status = reader.NextSized(kTagModulus, MAX_RSA_MODULUS_LEN, &modulus, &modulusSize);
    if (status == QXR_OK) status = reader.Next(kTagPublicExponent, kExponentSize, &exponent);
    if (status != QXR_OK) return status;

    // The blob is built locally and copied out only after both items are read, so a failure leaves
    // the caller's blob untouched.
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    // BitLen follows the algorithm id alone; the modulus length read from the text does not set
    // it.
    blob.BitLen = algId == STD_ALG_RSA_1024 ? 1024 : 2048;
    // A shorter modulus, say 128 bytes, lands in the last 128 bytes of Modulus with zeros in
    // front.
    PadLeftCopy(blob.Modulus, sizeof(blob.Modulus), modulus, modulusSize);
    std::memcpy(blob.PublicExponent, exponent, kExponentSize);
    *publicKey = blob;
    return QXR_OK;
}

}  // namespace

void ConvertDevInfoToSKF(const DevInfoRecord& record, DEVINFO* devInfo) {
    devInfo->Version.major = record.versionMajor;
    devInfo->Version.minor = record.versionMinor;
    std::memcpy(devInfo->Manufacturer, record.manufacturer, sizeof(devInfo->Manufacturer));
    std::memcpy(devInfo->Issuer, record.issuer, sizeof(devInfo->Issuer));
    std::memcpy(devInfo->Label, record.label, sizeof(devInfo->Label));
    std::memcpy(devInfo->SerialNumber, record.serialNumber, sizeof(devInfo->SerialNumber));
    devInfo->HWVersion.major = record.hardwareVersion[0];
    devInfo->HWVersion.minor = record.hardwareVersion[1];
    devInfo->FirmwareVersion.major = record.firmwareVersion[0];
    devInfo->FirmwareVersion.minor = record.firmwareVersion[1];

    // configByte 3 gives SSF33, 6 gives SM4, and any other value gives SM1.
    switch (record.configByte) {
        case 3:
            devInfo->DevAuthAlgId = SGD_SSF33_ECB;
            break;
        case 6:
            devInfo->DevAuthAlgId = SGD_SM4_ECB;
            break;
        default:
            devInfo->DevAuthAlgId = SGD_SM1_ECB;
    }
    devInfo->TotalSpace = record.totalRoom;
    devInfo->FreeSpace = record.freeRoom;
    devInfo->MaxECCBufferSize = record.maxEccDataLength;
    devInfo->MaxBufferSize = record.maxBufferLength;
    std::memcpy(devInfo->Reserved, record.reserved, sizeof(devInfo->Reserved));

    // The symmetric capability byte is the first byte of the first capability word.
    const auto symmetric = static_cast<std::uint8_t>(record.algCapability[0]);
    const std::uint32_t asymmetric = record.algCapability[1];
    const std::uint32_t hashes = record.algCapability[2];
    ULONG symCap = 0;
    // The first test assigns while the later ones OR in. symCap starts at 0, so the effect is the
    // same: 0x28 yields the two SSF33 modes plus the three SM4 modes.
    if (symmetric & 0x08) symCap = SGD_SSF33_ECB | SGD_SSF33_CBC;
    if (symmetric & 0x20) symCap |= SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_OFB;
    if (symmetric & 0x10) symCap |= SGD_SM1_ECB | SGD_SM1_CBC;
    devInfo->AlgSymCap = symCap;
    ULONG asymCap = 0;
    // Either of the two low bits reports RSA.
    if (asymmetric & 0x03) asymCap = SGD_RSA;
    if (asymmetric & 0x04) asymCap |= SGD_SM2_1 | SGD_SM2_3;
    devInfo->AlgAsymCap = asymCap;
    ULONG hashCap = 0;
    // This one bit reports both SHA1 and SHA256.
    if (hashes & 0x01) hashCap = SGD_SHA1 | SGD_SHA256;
    if (hashes & 0x04) hashCap |= SGD_SM3;
    devInfo->AlgHashCap = hashCap;
}

QXR GetTLVDataFromPubKey(STDALGID algId, const RSAPUBLICKEYBLOB* publicKey, std::uint8_t* out,
                         std::uint32_t* length) {
    // The checks run in order (blob, algorithm, BitLen, then length), so a null length with a bad
    // blob reports the blob's error.
    if (!publicKey) {
        SKF_LOG(LOG_ERR, "pPubKeyBlob is NULL!");
        return QXR_ALG_NOT_SUPPORTED;
    }
    if (!IsRSAAlgorithm(algId)) {
        SKF_LOG(LOG_ERR, "AlgID is not support!");
        return QXR_ALG_NOT_SUPPORTED;
    }
    if (!IsRSABitLength(publicKey->BitLen)) {
        SKF_LOG(LOG_ERR, "BitLen is invalid. BitLen = %u", publicKey->BitLen);
        return QXR_INVALID_KEY_BLOB;
    }
    if (!length) return QXR_INVALID_PARAM;
    const std::uint32_t modulusSize = publicKey->BitLen / 8;
    // needed counts the two 3-byte headers plus the exponent bytes on top of the modulus: 1024
    // bits gives 128 + 10 = 138.
    const std::uint32_t needed = modulusSize + 10;
    // A null out is a size query: needed goes back through length and nothing is written.
    if (!out) {
        *length = needed;
        return QXR_OK;
    }
    if (*length < needed) return QXR_BUFFER_TOO_SMALL;

    std::uint8_t* next = out;
    *next++ = kTagModulus;
    *next++ = static_cast<std::uint8_t>(modulusSize >> 8);
    *next++ = static_cast<std::uint8_t>(modulusSize);
    // Modulus is right-aligned in MAX_RSA_MODULUS_LEN bytes, so the last modulusSize bytes are the
    // value; for 1024 bits the copy starts 128 bytes before the end.
    std::memcpy(next, publicKey->Modulus + MAX_RSA_MODULUS_LEN - modulusSize, modulusSize);
    next += modulusSize;
    *next++ = kTagPublicExponent;
    *next++ = 0x00;
    *next++ = kExponentSize;
    std::memcpy(next, publicKey->PublicExponent, kExponentSize);
    *length = needed;
    return QXR_OK;
}

QXR _GetPubKeyFromTVLData(STDALGID algId, const std::uint8_t* text, std::uint32_t length,
                          void* publicKeyBlob) {
    // Null pointers are refused before the algorithm is looked at.
    if (!text || !publicKeyBlob) return QXR_INVALID_PARAM;
    if (IsRSAAlgorithm(algId)) {
        return GetRSAPubKeyFromTVLData(algId, text, length,
                                       static_cast<RSAPUBLICKEYBLOB*>(publicKeyBlob));
    }
    if (algId == STD_ALG_SM2) {
        return GetSM2PubKeyFromTLVData(text, length, static_cast<ECCPUBLICKEYBLOB*>(publicKeyBlob));
    }
    SKF_LOG(LOG_ERR, "AlgID is not support!");
    return QXR_ALG_NOT_SUPPORTED;
}

QXR GetTLVDataFromPriKey(STDALGID algId, const RSAPRIVATEKEYBLOB* privateKey, std::uint8_t* out,
                         std::uint32_t* length) {
    if (!privateKey) {
        SKF_LOG(LOG_ERR, "pPriKeyBlob is NULL!");
        return QXR_ALG_NOT_SUPPORTED;
    }
    if (!IsRSAAlgorithm(algId)) {
        SKF_LOG(LOG_ERR, "AlgID is not support!");
        return QXR_ALG_NOT_SUPPORTED;
    }
    if (!IsRSABitLength(privateKey->BitLen) || !length) {
        SKF_LOG(LOG_ERR, "Invalid paramter!");
        return QXR_INVALID_PARAM;
    }
    // half is 64 bytes for 1024 bits and 128 for 2048. Each of the five items takes a tag, a
    // length byte and half bytes, so 1024 bits needs 5 × 66 = 330.
    const std::uint32_t half = privateKey->BitLen / 16;
    const std::uint32_t needed = 5 * (half + 2);
    if (!out) {
        *length = needed;
        return QXR_OK;
    }
    if (*length < needed) {
        SKF_LOG(LOG_ERR, "Buffer is too small!");
        return QXR_BUFFER_TOO_SMALL;
    }
    // skip is where a half-length value begins when it sits right-aligned in MAX_RSA_MODULUS_LEN /
    // 2 bytes.
    const std::uint32_t skip = MAX_RSA_MODULUS_LEN / 2 - half;
    std::uint8_t* next = out;
    next = PutItem(next, kTagPrime1, privateKey->Prime1 + skip, half);
    next = PutItem(next, kTagPrime2, privateKey->Prime2 + skip, half);
    next = PutItem(next, kTagPrime1Exponent, privateKey->Prime1Exponent + skip, half);
    next = PutItem(next, kTagPrime2Exponent, privateKey->Prime2Exponent + skip, half);
    // The last item's end pointer is not needed, since needed already gives the total written.
    PutItem(next, kTagCoefficient, privateKey->Coefficient + skip, half);
    *length = needed;
    return QXR_OK;
}

QXR GetRSAPriKeyFromTVLData(STDALGID algId, const std::uint8_t* text, std::uint32_t length,
                            RSAPRIVATEKEYBLOB* privateKey) {
    if (!IsRSAAlgorithm(algId)) {
        SKF_LOG(LOG_ERR, "The algID invalid!");
        return QXR_INVALID_PARAM;
    }
    if (!text || !privateKey) return QXR_INVALID_PARAM;
    // AlgID and BitLen are written before any item is read, so they stay set even when the text
    // fails.
    privateKey->AlgID = SGD_RSA;
    privateKey->BitLen = algId == STD_ALG_RSA_1024 ? 1024 : 2048;
    // full is 128 or 256 bytes and half is 64 or 128, for 1024 and 2048 bits.
    const std::uint32_t full = privateKey->BitLen / 8;
    const std::uint32_t half = privateKey->BitLen / 16;

    constexpr std::uint32_t kOneByteLength = 1;
    CKeyTextReader reader(text, length, kOneByteLength);
    const std::uint8_t* value = nullptr;
    // The table fixes the order the text must follow; an item out of this order fails at its tag.
    const struct {
        std::uint8_t tag;
        std::uint8_t* field;
        std::uint32_t fieldSize;
        std::uint32_t valueSize;
    } items[] = {
        {kTagModulus, privateKey->Modulus, sizeof(privateKey->Modulus), full},
        {kTagPrivateExponent, privateKey->PrivateExponent, sizeof(privateKey->PrivateExponent),
         full},
        {kTagPrime1, privateKey->Prime1, sizeof(privateKey->Prime1), half},
        {kTagPrime2, privateKey->Prime2, sizeof(privateKey->Prime2), half},
        {kTagPrime1Exponent, privateKey->Prime1Exponent, sizeof(privateKey->Prime1Exponent), half},
        {kTagPrime2Exponent, privateKey->Prime2Exponent, sizeof(privateKey->Prime2Exponent), half},
        {kTagCoefficient, privateKey->Coefficient, sizeof(privateKey->Coefficient), half},
        {kTagPublicExponent, privateKey->PublicExponent, sizeof(privateKey->PublicExponent),
         kExponentSize},
    };
    for (const auto& item : items) {
        // Each value's size comes from the table, not from the item's length byte.
        const QXR status = reader.Next(item.tag, item.valueSize, &value);
        if (status != QXR_OK) return status;
        // Fields already filled stay filled when a later item fails.
        PadLeftCopy(item.field, item.fieldSize, value, item.valueSize);
    }
    return QXR_OK;
}

// Each value is given as an address inside blob, at its field's end minus its length; for 2048
// bits the modulus starts 256 bytes before the end of Modulus. PublicExponent is taken from the
// start of its field.
RsaPrivateKeyValues RsaValuesOfBlob(const RSAPRIVATEKEYBLOB& blob) {
    const std::uint32_t whole = blob.BitLen / 8;
    const std::uint32_t half = blob.BitLen / 16;
    return {blob.BitLen,
            blob.Modulus + sizeof blob.Modulus - whole,
            blob.PublicExponent,
            blob.PrivateExponent + sizeof blob.PrivateExponent - whole,
            {blob.Prime1 + sizeof blob.Prime1 - half, blob.Prime2 + sizeof blob.Prime2 - half},
            {blob.Prime1Exponent + sizeof blob.Prime1Exponent - half,
             blob.Prime2Exponent + sizeof blob.Prime2Exponent - half},
            blob.Coefficient + sizeof blob.Coefficient - half};
}

QXR ConvertOperationRights(ULONG rights, std::uint8_t* access) {
    static constexpr char kName[] = "ConvertOperationRights";
    SKF_LOG(LOG_DBG, "  Enter %s", kName);
    QXR status = QXR_OK;
    // The exact values NEVER and ANYONE are matched before any bit test. Both the ADM and USER
    // bits together must be tested before either alone, or that combination would take the
    // single-account byte.
    if (!access) {
        status = QXR_INVALID_PARAM;
    } else if (rights == SECURE_NEVER_ACCOUNT) {
        *access = 0x0F;
    } else if (rights == SECURE_ANYONE_ACCOUNT) {
        *access = 0xF0;
    } else if ((rights & SECURE_ADM_ACCOUNT) && (rights & SECURE_USER_ACCOUNT)) {
        *access = 0x54;
    } else if (rights & SECURE_ADM_ACCOUNT) {
        *access = 0x55;
    } else if (rights & SECURE_USER_ACCOUNT) {
        *access = 0x44;
    } else {
        // Rights with neither the ADM nor the USER bit, and not one of the two exact values, have
        // no access byte.
        status = QXR_INVALID_PARAM;
    }
    SKF_LOG(LOG_DBG, "  Exit %s. ulResult = 0x%08x", kName, status);
    return status;
}

bool IsValidWrapAlgID(ULONG algId) {
    return algId == SGD_SM1_ECB || algId == SGD_SSF33_ECB || algId == SGD_SM4_ECB ||
           algId == SGD_3DES_16_CBC;
}

bool PadLeftCopy(std::uint8_t* dst, std::uint32_t size, const std::uint8_t* src, std::uint32_t n) {
    if (n > size) return false;
    // When n equals size nothing is zeroed, and when n is 0 the whole of dst is zeroed.
    std::memset(dst, 0, size - n);
    std::memcpy(dst + size - n, src, n);
    return true;
}
