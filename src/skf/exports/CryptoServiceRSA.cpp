// The RSA exports: key pairs on the key or for the caller, signatures, verification, session
// keys wrapped under a public key, and raw operations with the caller's keys.
#include <cstdint>

#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFExportFrame.h"
#include "softcrypto/Pkcs1V15.h"

namespace {

bool IsRSABitLength(ULONG bits) { return bits == 1024 || bits == 2048; }

ULONG ParameterInvalid() {
    SKF_LOG(LOG_ERR, "Parameter is invalid.");
    return SAR_INVALIDPARAMERR;
}

ULONG InputMissing() {
    SKF_LOG(LOG_ERR, "pbInput is invalid.pbInput = 0x%08x.", 0);
    return SAR_INVALIDPARAMERR;
}

}  // namespace

// Checks pBlob before the bit length, and both failures give SAR_INVALIDPARAMERR. The key pair is
// then made by the device, which must be initialized, under both locks. The private blob is filled
// in for the caller, so the pair belongs to the caller and not to any container.
ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pBlob) {
            SKF_LOG(LOG_ERR, "SKF_GenExtRSAKey-pBlob is NULL");
            return SAR_INVALIDPARAMERR;
        }
        // Only 1024 and 2048 pass IsRSABitLength; any other value, 0 included, stops here before
        // the device handle is looked up.
        if (!IsRSABitLength(ulBitsLen)) {
            SKF_LOG(LOG_ERR, "ulBitsLen is invalid. ulBitsLen:%d", ulBitsLen);
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                return SKFOperationResult("GenExtRSAKey", device.GenExtRSAKey(ulBitsLen, pBlob));
            });
    });
}

// Unlike SKF_GenExtRSAKey, this checks the bit length first and answers it with SAR_MODULUSLENERR.
// Only a missing pBlob gives SAR_INVALIDPARAMERR.
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!IsRSABitLength(ulBitsLen)) {
            SKF_LOG(LOG_ERR, "ulBitsLen is not supported. ulBitsLen = 0x%08x", ulBitsLen);
            return SAR_MODULUSLENERR;
        }
        if (!pBlob) {
            SKF_LOG(LOG_ERR, "pBlob is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        // IsRSABitLength has already passed, so any value that is not 1024 is 2048 here.
        const STDALGID algId = ulBitsLen == 1024 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) {
                // The pair's public half goes into a local blob. It is copied to *pBlob only on
                // SAR_OK, so a failed generation leaves the caller's blob as it was.
                RSAPUBLICKEYBLOB blob{};
                const ULONG ulResult =
                    SKFOperationResult("GenAsymKeyPair", container.GenAsymKeyPair(algId, &blob));
                if (ulResult == SAR_OK) *pBlob = blob;
                return ulResult;
            },
            SKFSwitch::UserKeys);
    });
}

// Only the wrap algorithm and the two pointers are checked here. Both lengths go to the container
// as given.
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                  ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                  ULONG ulEncryptedDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!IsValidWrapAlgID(ulSymAlgId)) {
            SKF_LOG(LOG_ERR, "Invalid Parameter. The SymAlgId(0x%08x) is invalid!", ulSymAlgId);
            return SAR_INVALIDPARAMERR;
        }
        if (!pbWrappedKey || !pbEncryptedData) {
            SKF_LOG(LOG_ERR, "Invalid Parameter. pbWrappedKey or pbEncryptedData is NULL!");
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) {
                return SKFOperationResult(
                    "ImportRSAKeyPair",
                    container.ImportRSAKeyPair(ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                                               pbEncryptedData, ulEncryptedDataLen));
            },
            SKFSwitch::UserKeys);
    });
}

// pbSignature is not checked here and goes to the container as given.
ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             BYTE* pbSignature, ULONG* pulSignLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pbData) {
            SKF_LOG(LOG_ERR, "pbData is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (!pulSignLen) return ParameterInvalid();
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) {
                // *pulSignLen goes in through a local copy and is written back only on SAR_OK, so
                // a failure leaves the caller's value unchanged.
                ULONG ulSignLen = *pulSignLen;
                const ULONG ulResult = SKFOperationResult(
                    "RSASignData",
                    container.RSASignData(pbData, ulDataLen, pbSignature, &ulSignLen));
                if (ulResult == SAR_OK) *pulSignLen = ulSignLen;
                return ulResult;
            },
            SKFSwitch::UserKeys);
    });
}

// Every check here runs before the device handle is looked up, so a bad blob, length or pointer is
// answered without touching the device.
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pRSAPubKeyBlob) {
            SKF_LOG(LOG_ERR, "pRSAPubKeyBlob is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (!pbData) {
            SKF_LOG(LOG_ERR, "pbData is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (!pbSignature) {
            SKF_LOG(LOG_ERR, "pbSignture is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        // The modulus length in bytes comes from the caller's blob. For BitLen 2048 it is 256, and
        // for 1024 it is 128.
        const ULONG ulModulusLen = pRSAPubKeyBlob->BitLen / 8;
        // The sum is taken in 64 bits, so a ulDataLen close to the ULONG maximum cannot wrap
        // around and slip under the modulus length. With a 256-byte modulus, ulDataLen plus
        // kPkcs1Overhead must not pass 256.
        if (std::uint64_t{ulDataLen} + kPkcs1Overhead > ulModulusLen) {
            SKF_LOG(LOG_ERR, "ulDataLen is too big. ");
            return SAR_INVALIDPARAMERR;
        }
        // The signature must be exactly one modulus long. For a 2048-bit blob, 255 or 257 bytes is
        // refused.
        if (ulSignLen != ulModulusLen) {
            SKF_LOG(LOG_ERR, "ulSignLen is error. ulSignLen = %d", ulSignLen);
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                return SKFOperationResult(
                    "VerifySign",
                    device.RSAVerify(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen));
            });
    });
}

// pbData may be null. In that case the container call only fills *pulDataLen, and no session key
// handle is given out.
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                     HANDLE* phSessionKey) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pPubKey || !pulDataLen || !phSessionKey) {
            SKF_LOG(LOG_ERR, "pPubKey, pulDataLen or phSessionKey is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
                // The new key is tied to this container and to ulAlgId. ulAlgId is not checked
                // here.
                auto key = CSKeyRef<CSKeySymmKey>::Adopt(new CSKeySymmKey(&container, ulAlgId));
                const ULONG ulResult = SKFOperationResult(
                    "GenExportSessionKey",
                    container.GenExportSessionKey(key.Get(), pPubKey, pbData, pulDataLen));
                // When pbData is null the call was only a length query, so the key is not added to
                // the object table and *phSessionKey is left unset.
                if (ulResult != SAR_OK || !pbData) return ulResult;
                // *phSessionKey is written only after the table accepts the key, so the caller
                // never gets a handle the table cannot resolve.
                if (!CKeyObjectManager::GetInstance()->AddSKeyObject(key.Get())) {
                    SKF_LOG(LOG_ERR, "AddSKeyObject(pSKKey) failed.");
                    return SAR_UNKNOWNERR;
                }
                *phSessionKey = reinterpret_cast<HANDLE>(key->GetHandle());
                return SAR_OK;
            });
    });
}

// The input must be exactly one modulus long. With BitLen 1024, ulInputLen must be 128. pbOutput
// and pulOutputLen are not checked here and go to the device as given.
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pRSAPubKeyBlob) return ParameterInvalid();
        if (!pbInput) return InputMissing();
        if (ulInputLen != pRSAPubKeyBlob->BitLen / 8) {
            SKF_LOG(LOG_ERR, "ulInputLen is invalid.ulInputLen = 0x%08x. RSABitLen = %d",
                    ulInputLen, pRSAPubKeyBlob->BitLen);
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                return SKFOperationResult(
                    "ExtRSAPubKeyOperation",
                    device.ExtRSAPubKeyOperation(pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput,
                                                 pulOutputLen));
            });
    });
}

// Works the same way as the public-key operation, with the caller's private blob. The input length
// must equal BitLen / 8, for example 256 for a 2048-bit key.
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pRSAPriKeyBlob) return ParameterInvalid();
        if (!pbInput) return InputMissing();
        if (ulInputLen != pRSAPriKeyBlob->BitLen / 8) {
            SKF_LOG(LOG_ERR, "ulInputLen is invalid.ulInputLen = 0x%08x. BitLen is %d", ulInputLen,
                    pRSAPriKeyBlob->BitLen);
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both, [&](CSKeyDevice& device) {
                return SKFOperationResult(
                    "ExtRSAPriKeyOperation",
                    device.ExtRSAPriKeyOperation(pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput,
                                                 pulOutputLen));
            });
    });
}
