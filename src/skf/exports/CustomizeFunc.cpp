// Decryption with a container's private key and the session-key extensions.
#include "device/Device.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"
#include "softcrypto/Pkcs1V15.h"
#include "token/Token.h"

namespace {

constexpr ULONG kKeyTypeEncrypt = 1;
constexpr ULONG kKeyTypeSign = 2;
// The room for what the key answers to an RSA decryption.
constexpr std::uint32_t kRSADecryptRoom = 512;

bool IsRSABlockLength(ULONG length) { return length == 128 || length == 256; }

// The block the pair's private key makes of the ciphertext, its PKCS#1 v1.5 encryption
// padding removed into pbData (room *pulDataLen, then the plaintext's length).
ULONG RSAPrivateDecrypt(CSKeyContainer& container, bool bSign, const BYTE* pbCipher,
                        ULONG ulCipherLen, BYTE* pbData, ULONG* pulDataLen) {
    const std::uint16_t fileId = container.GetPriKeyID(bSign);
    SKF_LOG(LOG_INF, "The wRSAPriKey is 0x%04x", fileId);
    CSecretBytes<kRSADecryptRoom> block;
    std::uint32_t blockLength = kRSADecryptRoom;
    QXR usrv = container.GetSKDevice()->GetIDevice()->AsymDecrypt(fileId, pbCipher, ulCipherLen,
                                                                  block.Data(), &blockLength, 1);
    if (usrv != QXR_OK) return SKFOperationResult("AsymDecrypt", usrv);
    std::uint32_t dataLength = *pulDataLen;
    usrv = Pkcs1V15Decode(block.Data(), blockLength, kPkcs1BlockTypeEncryption, blockLength, pbData,
                          &dataLength);
    if (usrv != QXR_OK) return SKFOperationResult("Pkcs1V15Decode", usrv);
    *pulDataLen = dataLength;
    return SAR_OK;
}

}  // namespace

ULONG DEVAPI SKF_GenerateKey(HCONTAINER hContainer, ULONG, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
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
        if (ulKeyType == kKeyTypeEncrypt) {
            SKF_LOG(LOG_INF, "The Key type is Encrypt!");
        } else if (ulKeyType == kKeyTypeSign) {
            SKF_LOG(LOG_INF, "The Key type is Sign!");
        } else {
            SKF_LOG(LOG_ERR, "Key Type invalid.");
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, [&](CSKeyContainer& container) {
            return SKFOperationResult(
                "ECCDecrypt", container.ECCDecrypt(pCipherText, pbPlainText, pulPlainTextLen,
                                                   ulKeyType == kKeyTypeSign));
        });
    });
}

// Another name of SKF_ECCPrvKeyDecrypt, without a frame of its own.
ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType, PECCCIPHERBLOB pCipherText,
                               BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return SKF_ECCPrvKeyDecrypt(hContainer, ulKeyType, pCipherText, pbPlainText, pulPlainTextLen);
}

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
        if (!pbData) {
            *pulDataLen = ulCipherDataLen;
            return SAR_OK;
        }
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
                ULONG type = 0;
                const ULONG ulResult =
                    SKFOperationResult("GetContainerType", container.GetContainerType(&type));
                if (ulResult != SAR_OK) return ulResult;
                if (type != CONTAINER_TYPE_RSA) return SAR_KEYINFOTYPEERR;
                return RSAPrivateDecrypt(container, false, pbCipherData, ulCipherDataLen, pbData,
                                         pulDataLen);
            });
    });
}

ULONG DEVAPI SKFX_PriKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbWrappedData,
                                ULONG ulWrappedDataLen, BYTE* pbData, ULONG* pulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        const bool bSign = bSignFlag != 0;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
                ULONG type = 0;
                const ULONG ulResult =
                    SKFOperationResult("GetContainerType", container.GetContainerType(&type));
                if (ulResult != SAR_OK) return ulResult;
                if (type == CONTAINER_TYPE_SM2) {
                    SKF_LOG(LOG_INF, "CONTAINER_TYPE_SM2 bSignFlag=%d.", bSign ? 1 : 0);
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
                if (!pbData) {
                    *pulDataLen = ulWrappedDataLen;
                    return SAR_OK;
                }
                return RSAPrivateDecrypt(container, bSign, pbWrappedData, ulWrappedDataLen, pbData,
                                         pulDataLen);
            });
    });
}

ULONG DEVAPI SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB*,
                                             PECCCIPHERBLOB) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hSessionKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB*, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hSessionKey, NotSupportedYet);
    });
}
