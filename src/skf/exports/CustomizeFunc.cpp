// Decryption with a container's private key and the session-key extensions.
#include <cstring>

#include "device/Device.h"
#include "skf/crypto/RSAKeyWrap.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"
#include "softcrypto/SoftCrypto.h"
#include "token/Token.h"

namespace {

// The values SKF_ECCPrvKeyDecrypt accepts for ulKeyType. 2 selects the signing key, and 1 selects
// the other key.
constexpr ULONG kKeyTypeEncrypt = 1;
constexpr ULONG kKeyTypeSign = 2;
// The room for what the key answers to an RSA decryption.
constexpr std::uint32_t kRSADecryptRoom = 512;

// Every session key has 16 bytes; the room its bytes are read into.
constexpr std::uint32_t kSessionKeyLength = 16;
constexpr std::uint32_t kKeyRoom = 32;

// The ciphertext lengths of 1024-bit and 2048-bit keys (128 and 256 bytes). No other length
// reaches the device.
bool IsRSABlockLength(ULONG length) { return length == 128 || length == 256; }

// The block the pair's private key makes of the ciphertext, its PKCS#1 v1.5 encryption
// padding removed into pbData (room *pulDataLen, then the plaintext's length).
ULONG RSAPrivateDecrypt(CSKeyContainer& container, bool bSign, const BYTE* pbCipher,
                        ULONG ulCipherLen, BYTE* pbData, ULONG* pulDataLen) {
    // bSign chooses between the pair's signing key file and its other key file.
    const std::uint16_t fileId = container.GetPriKeyID(bSign);
    SKF_LOG(LOG_INF, "The wRSAPriKey is 0x%04x", fileId);
    CSecretBytes<kRSADecryptRoom> block;
    // The length goes in as the room of block and comes back as the length of the block the device
    // wrote.
    std::uint32_t blockLength = kRSADecryptRoom;
    QXR usrv = container.GetSKDevice()->GetIDevice()->AsymDecrypt(fileId, pbCipher, ulCipherLen,
                                                                  block.Data(), &blockLength, 1);
    if (usrv != QXR_OK) return SKFOperationResult("AsymDecrypt", usrv);
    std::uint32_t dataLength = *pulDataLen;
    // blockLength is passed both as the input length and as the modulus length the padding is
    // checked against. The caller's room goes in through dataLength.
    usrv = Pkcs1V15Decode(block.Data(), blockLength, kPkcs1BlockTypeEncryption, blockLength, pbData,
                          &dataLength);
    if (usrv != QXR_OK) return SKFOperationResult("Pkcs1V15Decode", usrv);
    *pulDataLen = dataLength;
    return SAR_OK;
}

// The session key's lookup and locks; a key bound to an application makes it current first,
// a key made on the device alone has none to select.
template <class Operation>
ULONG OnSessionKeyHandle(const char* szExport, HANDLE hSessionKey, Operation&& operation) {
    // SKFSwitch::None keeps the frame from selecting anything itself. The switch below uses the
    // application the key is bound to, not one chosen by the caller.
    return OnObjectHandle<CSKeySymmKey>(
        szExport, hSessionKey,
        [&](CSKeySymmKey& key) -> ULONG {
            if (CSKeyApplication* application = key.GetSKeyApplication()) {
                const ULONG ulResult = skf_frame_detail::SwitchToApplication(*application);
                if (ulResult != SAR_OK) {
                    SKF_LOG(LOG_ERR, "SwitchToCurrent failed. usrv=0x%08x", ulResult);
                    return ulResult;
                }
            }
            return operation(key);
        },
        SKFSwitch::None);
}

}  // namespace

// ulAlgId is not checked here; it goes straight into the new key object.
ULONG DEVAPI SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phSessionKey) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!phSessionKey) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
                // The 16 random bytes from the device become the key value itself, held in a
                // secret buffer.
                CSecretBytes<kSessionKeyLength> random;
                ULONG ulResult = SKFOperationResult(
                    "GetChallenge", container.GetSKDevice()->GetIDevice()->GetChallenge(
                                        random.Data(), random.Size()));
                if (ulResult != SAR_OK) return ulResult;
                auto key = CSKeyRef<CSKeySymmKey>::Adopt(new CSKeySymmKey(&container, ulAlgId));
                ulResult = SKFOperationResult("SetSymKey", key->SetSymKey(random.Data()));
                if (ulResult != SAR_OK) return ulResult;
                // The handle is written only after the table accepts the key. A failure at any
                // earlier step leaves *phSessionKey unset.
                if (!CKeyObjectManager::GetInstance()->AddSKeyObject(key.Get())) {
                    SKF_LOG(LOG_ERR, "AddSKeyObject Failed. ulResult=0x%08x", SAR_UNKNOWNERR);
                    return SAR_UNKNOWNERR;
                }
                *phSessionKey = reinterpret_cast<HANDLE>(key->GetHandle());
                return SAR_OK;
            });
    });
}

ULONG DEVAPI SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType,
                                  PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                  ULONG* pulPlainTextLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pCipherText) {
            SKF_LOG(LOG_ERR, "pCipherText is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        // Any ulKeyType other than 1 or 2 is refused before the container is looked up.
        // pbPlainText and pulPlainTextLen are not checked here and go to the container as given.
        if (ulKeyType == kKeyTypeEncrypt) {
            SKF_LOG(LOG_INF, "The Key type is Encrypt!");
        } else if (ulKeyType == kKeyTypeSign) {
            SKF_LOG(LOG_INF, "The Key type is Sign!");
        } else {
            SKF_LOG(LOG_ERR, "Key Type invalid.");
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) {
                // Type 2 decrypts with the signing key, and type 1 decrypts with the other key.
                return SKFOperationResult(
                    "ECCDecrypt", container.ECCDecrypt(pCipherText, pbPlainText, pulPlainTextLen,
                                                       ulKeyType == kKeyTypeSign));
            },
            SKFSwitch::UserKeys);
    });
}

// Another name of SKF_ECCPrvKeyDecrypt, without a frame of its own.
ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType, PECCCIPHERBLOB pCipherText,
                               BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return SKF_ECCPrvKeyDecrypt(hContainer, ulKeyType, pCipherText, pbPlainText, pulPlainTextLen);
}

// Always decrypts with the pair's non-signing key, passing false to RSAPrivateDecrypt.
ULONG DEVAPI SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbCipherData, ULONG ulCipherDataLen,
                                  BYTE* pbData, ULONG* pulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pbCipherData) {
            SKF_LOG(LOG_ERR, "pCipherData is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (!IsRSABlockLength(ulCipherDataLen)) {
            SKF_LOG(LOG_ERR, "ulCipherDataLen is invalid. ulCipherDataLen = %d", ulCipherDataLen);
            return SAR_INVALIDPARAMERR;
        }
        if (!pulDataLen) return SAR_INVALIDPARAMERR;
        // A null pbData is a length query. It is answered with the ciphertext length as the most
        // the plaintext can need; for example, a 256-byte ciphertext gives 256. This happens
        // before hContainer is looked up, so a bad handle is not reported on a query.
        if (!pbData) {
            *pulDataLen = ulCipherDataLen;
            return SAR_OK;
        }
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) -> ULONG {
                ULONG type = 0;
                const ULONG ulResult =
                    SKFOperationResult("GetContainerType", container.GetContainerType(&type));
                if (ulResult != SAR_OK) return ulResult;
                // Only an RSA container may go on. Any other type gives SAR_KEYINFOTYPEERR.
                if (type != CONTAINER_TYPE_RSA) return SAR_KEYINFOTYPEERR;
                return RSAPrivateDecrypt(container, false, pbCipherData, ulCipherDataLen, pbData,
                                         pulDataLen);
            },
            SKFSwitch::UserKeys);
    });
}

// Handles both SM2 and RSA containers. The checks on the wrapped data depend on the type, so they
// run only after the container has been looked up.
ULONG DEVAPI SKFX_PriKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbWrappedData,
                                ULONG ulWrappedDataLen, BYTE* pbData, ULONG* pulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        const bool bSign = bSignFlag != 0;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) -> ULONG {
                ULONG type = 0;
                const ULONG ulResult =
                    SKFOperationResult("GetContainerType", container.GetContainerType(&type));
                if (ulResult != SAR_OK) return ulResult;
                if (type == CONTAINER_TYPE_SM2) {
                    SKF_LOG(LOG_INF, "CONTAINER_TYPE_SM2 bSignFlag=%d.", bSign ? 1 : 0);
                    // For SM2 the wrapped bytes are read as an ECC cipher blob. EccCipherBlobFits
                    // must confirm the blob lies within ulWrappedDataLen before the container
                    // reads it.
                    const auto* cipher = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrappedData);
                    if (!pbWrappedData || !EccCipherBlobFits(cipher, ulWrappedDataLen)) {
                        return SAR_INVALIDPARAMERR;
                    }
                    return SKFOperationResult(
                        "ECCDecrypt", container.ECCDecrypt(cipher, pbData, pulDataLen, bSign));
                }
                if (type != CONTAINER_TYPE_RSA) return SAR_KEYINFOTYPEERR;
                SKF_LOG(LOG_INF, "CONTAINER_TYPE_RSA bSignFlag=%d.", bSign ? 1 : 0);
                if (!pbWrappedData) {
                    SKF_LOG(LOG_ERR, "pbWrappedData is NULL.");
                    return SAR_INVALIDPARAMERR;
                }
                if (!IsRSABlockLength(ulWrappedDataLen)) {
                    SKF_LOG(LOG_ERR, "ulWrappedDataLen is invalid. ulWrappedDataLen = %d",
                            ulWrappedDataLen);
                    return SAR_INVALIDPARAMERR;
                }
                if (!pulDataLen) return SAR_INVALIDPARAMERR;
                // The RSA length query answers with the ciphertext length, as SKF_RSAPrvKeyDecrypt
                // does, but here only after the container and its type have been checked.
                if (!pbData) {
                    *pulDataLen = ulWrappedDataLen;
                    return SAR_OK;
                }
                return RSAPrivateDecrypt(container, bSign, pbWrappedData, ulWrappedDataLen, pbData,
                                         pulDataLen);
            },
            SKFSwitch::UserKeys);
    });
}

// The key value is read into a 32-byte secret buffer. length goes in as that room and comes back
// as the key's length. The value is then encrypted on the key's device under the caller's ECC
// public key into pData.
ULONG DEVAPI SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                             PECCCIPHERBLOB pData) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pPubKey || !pData) return SAR_INVALIDPARAMERR;
        return OnSessionKeyHandle(szExport, hSessionKey, [&](CSKeySymmKey& key) -> ULONG {
            CSecretBytes<kKeyRoom> value;
            std::uint32_t length = value.Size();
            const ULONG ulResult = SKFOperationResult("GetKey", key.GetKey(value.Data(), &length));
            if (ulResult != SAR_OK) return ulResult;
            return SKFOperationResult("ExtECCEncrypt", key.GetSKDevice()->ExtECCEncrypt(
                                                           pPubKey, value.Data(), length, pData));
        });
    });
}

ULONG DEVAPI SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey,
                                             BYTE* pbData, ULONG* pulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pPubKey || !pulDataLen) return SAR_INVALIDPARAMERR;
        return OnSessionKeyHandle(szExport, hSessionKey, [&](CSKeySymmKey& key) -> ULONG {
            // A zero wrap length means the public key blob cannot be used, so the call stops
            // before the key value is read.
            const std::uint32_t modulusLength = RSAWrapLength(*pPubKey);
            if (modulusLength == 0) return SAR_INVALIDPARAMERR;
            CSecretBytes<kKeyRoom> value;
            std::uint32_t length = value.Size();
            ULONG ulResult = SKFOperationResult("GetKey", key.GetKey(value.Data(), &length));
            if (ulResult != SAR_OK) return ulResult;
            std::uint8_t wrapped[MAX_RSA_MODULUS_LEN];
            // The wrap is done before the caller's buffer is checked, so a length query with a
            // null pbData still reads and wraps the key.
            ulResult = SKFOperationResult("RSAWrapKey",
                                          RSAWrapKey(pPubKey, value.Data(), length, wrapped));
            if (ulResult != SAR_OK) return ulResult;
            // If RSAWrapLength gives 256 and the caller offers 128, the caller gets back 256 with
            // SAR_BUFFER_TOO_SMALL and nothing is copied. A null pbData gets the same 256 with
            // SAR_OK.
            if (pbData && *pulDataLen < modulusLength) {
                *pulDataLen = modulusLength;
                return SAR_BUFFER_TOO_SMALL;
            }
            if (pbData) std::memcpy(pbData, wrapped, modulusLength);
            *pulDataLen = modulusLength;
            return SAR_OK;
        });
    });
}
