// Random numbers, public key export, session keys, the symmetric cipher exports and the closing
// of any handle.
#include <algorithm>

#include "device/Device.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"
#include "token/Token.h"

namespace {

// The most random bytes one GET CHALLENGE of SKF_GenRandom asks for.
constexpr std::uint32_t kRandomPiece = 245;

// The single-part ciphers refuse data that are not whole blocks as a length error, from
// either engine.
ULONG SinglePartResult(const char* szOperation, QXR usrv) {
    // Only the single-part Encrypt and Decrypt use this mapping. The Update and Final exports pass
    // both length statuses straight to SKFOperationResult.
    if (usrv == QXR_DATA_LEN_RANGE || usrv == kSymmDataLenRange) {
        SKF_LOG(LOG_ERR, "%s failed. usrv = 0x%08x", szOperation, usrv);
        return SAR_INDATALENERR;
    }
    return SKFOperationResult(szOperation, usrv);
}

// The cipher exports' null length pointer, refused before any lookup.
ULONG CheckLength(const ULONG* pulLength) {
    // SAR_OK is returned for a present pointer, and the callers test this result in an
    // if-initializer. That test depends on SAR_OK being zero, so any non-zero code returns at
    // once.
    if (pulLength) return SAR_OK;
    SKF_LOG(LOG_ERR, "Parameter is invalid.");
    return SAR_INVALIDPARAMERR;
}

}  // namespace

// Under the device's locks: between a PIN or secure-messaging command's challenge and its
// MAC'd command another process's GET CHALLENGE would replace the challenge.
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // A zero length is refused instead of returning nothing, and so is a null buffer.
        if (!pbRandom || ulRandomLen == 0) {
            SKF_LOG(LOG_ERR, "Check Param(%s) failed. ", szExport);
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                // One kRandomPiece-byte buffer is reused for every request, and no request asks
                // for more than it holds.
                CSecretBytes<kRandomPiece> piece;
                for (ULONG done = 0; done < ulRandomLen;) {
                    // For example, 500 bytes are fetched as pieces of 245, 245 and 10, each copied
                    // into pbRandom at its offset. If a piece fails, the earlier pieces are
                    // already in the caller's buffer when the error returns.
                    const std::uint32_t count = std::min(kRandomPiece, ulRandomLen - done);
                    const QXR usrv = device.GetIDevice()->GetChallenge(piece.Data(), count);
                    if (usrv != QXR_OK) {
                        SKF_LOG(LOG_ERR, "GetChallenge failed. usrv = 0x%08x", usrv);
                        return ConvertUsrvToSAR(usrv);
                    }
                    std::copy_n(piece.Data(), count, pbRandom + done);
                    done += count;
                }
                return SAR_OK;
            });
    });
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                 ULONG* pulBlobLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        const auto flag = static_cast<ULONG>(bSignFlag);
        // Only 0, 1 and 0xFFFFFFFF are accepted, so a value such as 2 is refused. The two non-zero
        // values are both passed to the container as true.
        if (flag != 0 && flag != 1 && flag != 0xFFFFFFFF) {
            SKF_LOG(LOG_ERR, "The parameter bSignFlag is wrong! bSignFlag:%d", bSignFlag);
            return SAR_INVALIDPARAMERR;
        }
        if (!pulBlobLen) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
                // The caller's length is copied in and written back only on success. pbBlob goes
                // to the container unchecked, null included.
                ULONG ulBlobLen = *pulBlobLen;
                const QXR usrv = container.ExportPublicKey(flag != 0, pbBlob, &ulBlobLen);
                if (usrv != QXR_OK) {
                    SKF_LOG(LOG_ERR, "ExportPublicKey failed. bSignFlag:%d, usrv = 0x%08x",
                            bSignFlag, usrv);
                    return ConvertUsrvToSAR(usrv);
                }
                *pulBlobLen = ulBlobLen;
                return SAR_OK;
            });
    });
}

// Both the wrapped data and the output pointer are checked before the handle lookup. ulWrapedLen
// is passed on unchecked, zero included.
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                  ULONG ulWrapedLen, HANDLE* phKey) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pbWrapedData) {
            SKF_LOG(LOG_ERR, "The parameter pbWrapedData is NULL!");
            return SAR_INVALIDPARAMERR;
        }
        if (!phKey) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer,
            [&](CSKeyContainer& container) -> ULONG {
                CSKeyRef<CSKeySymmKey> key;
                const QXR usrv =
                    container.ImportSessionKey(ulAlgId, false, pbWrapedData, ulWrapedLen, &key);
                // QXR_INVALID_DATA is singled out and reported as SAR_INDATAERR before the general
                // mapping handles every other status.
                if (usrv == QXR_INVALID_DATA) {
                    SKF_LOG(LOG_ERR, "ImportSessionKey failed. usrv = 0x%08x", usrv);
                    return SAR_INDATAERR;
                }
                const ULONG ulResult = SKFOperationResult("ImportSessionKey", usrv);
                if (ulResult != SAR_OK) return ulResult;
                if (!CKeyObjectManager::GetInstance()->AddSKeyObject(key.Get())) {
                    SKF_LOG(LOG_ERR, "AddSKeyObject(pSKeySymmKey) failed.");
                    return SAR_UNKNOWNERR;
                }
                *phKey = reinterpret_cast<HANDLE>(key->GetHandle());
                return SAR_OK;
            },
            SKFSwitch::UserKeys);
    });
}

// The key object is bound to the device, not to a container, and is made under both device locks.
// pbKey goes to SetSymKey with no length beside it.
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!phKey || !pbKey) {
            SKF_LOG(LOG_ERR, "Parameter invalid. phKey = 0x%08x pbKey = 0x%08x", LogHandle(phKey),
                    LogHandle(pbKey));
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                auto key = CSKeyRef<CSKeySymmKey>::Adopt(new CSKeySymmKey(&device, ulAlgID));
                // The key bytes are loaded before registration. A failed load means the object
                // never gets a handle.
                const ULONG ulResult = SKFOperationResult("SetSymmKey", key->SetSymKey(pbKey));
                if (ulResult != SAR_OK) return ulResult;
                if (!CKeyObjectManager::GetInstance()->AddSKeyObject(key.Get())) {
                    SKF_LOG(LOG_ERR, "AddSKeyObject(pSKeySymmKey) failed.");
                    return SAR_UNKNOWNERR;
                }
                *phKey = reinterpret_cast<HANDLE>(key->GetHandle());
                return SAR_OK;
            });
    });
}

// EncryptParam arrives by value. EncryptInit gets the address of this local copy, which lasts only
// until the export returns.
ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) {
            return SKFOperationResult("EncryptInit", key.EncryptInit(&EncryptParam));
        });
    });
}

// Only the output length pointer is checked before the lookup. The data pointers and ulDataLen go
// to the key as given.
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckLength(pulEncryptedLen)) return ulResult;
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) {
            return SinglePartResult(
                "Encrypt", key.Encrypt(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
        });
    });
}

// A data length the engine rejects keeps SKFOperationResult's mapping here, not SAR_INDATALENERR.
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckLength(pulEncryptedLen)) return ulResult;
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) {
            return SKFOperationResult(
                "EncryptUpdate",
                key.EncryptUpdate(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
        });
    });
}

// The final block's output goes through the same pointer rule: a null length pointer is refused
// before the key is looked up.
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckLength(pulEncryptedDataLen)) return ulResult;
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) {
            return SKFOperationResult("EncryptFinal",
                                      key.EncryptFinal(pbEncryptedData, pulEncryptedDataLen));
        });
    });
}

// DecryptParam is a by-value copy whose address is valid only during this call.
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) {
            return SKFOperationResult("DecryptInit", key.DecryptInit(&DecryptParam));
        });
    });
}

// Decryption shares the single-part length mapping with SKF_Encrypt. Input that is not whole
// blocks becomes SAR_INDATALENERR.
ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckLength(pulDataLen)) return ulResult;
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) {
            return SinglePartResult(
                "Decrypt", key.Decrypt(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
        });
    });
}

// This mirrors SKF_EncryptUpdate. Only the length pointer is checked before the key lookup.
ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                               BYTE* pbData, ULONG* pulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckLength(pulDataLen)) return ulResult;
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) {
            return SKFOperationResult(
                "DecryptUpdate",
                key.DecryptUpdate(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
        });
    });
}

// The null length check runs before the lookup. Any status from DecryptFinal goes through
// SKFOperationResult.
ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckLength(pulDecryptedDataLen)) return ulResult;
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) {
            return SKFOperationResult("DecryptFinal",
                                      key.DecryptFinal(pbDecryptedData, pulDecryptedDataLen));
        });
    });
}

// Takes the handle, of any class, out of the table without the device's locks; the object
// goes with the last reference to it.
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
    // The table's result is returned without a log line, unlike SKF_CloseContainer, which logs a
    // failed removal.
    return RunSKFExport(__func__, [&](const char*) {
        return CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(hHandle);
    });
}
