// The digest and MAC exports.
#include "skf/frame/SKFExportFrame.h"
#include "token/Token.h"

namespace {

// The length pointers and handle pointers the exports write to, refused before any lookup.
ULONG CheckPointer(const void* pointer) {
    if (pointer) return SAR_OK;
    SKF_LOG(LOG_ERR, "Parameter is invalid.");
    return SAR_INVALIDPARAMERR;
}

// The arguments of SKF_DigestInit, SAR_OK or SAR_INVALIDPARAMERR.
ULONG CheckDigestInit(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const unsigned char* pucID,
                      ULONG ulIDLen, const HANDLE* phHash) {
    // phHash is checked first for every algorithm. SHA-1 and SHA-256 then pass without looking at
    // pPubKey, pucID or ulIDLen. Any algorithm other than these and SM3 is refused without a log
    // line.
    if (!phHash) {
        SKF_LOG(LOG_ERR, "phHash is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
        return SAR_INVALIDPARAMERR;
    }
    if (ulAlgID == SGD_SHA1 || ulAlgID == SGD_SHA256) return SAR_OK;
    if (ulAlgID != SGD_SM3) return SAR_INVALIDPARAMERR;
    // For SM3, a zero ulIDLen accepts a null key and a null ID. With a non-zero length both must
    // be present: SM3 with ulIDLen 16 and a null pPubKey gives SAR_INVALIDPARAMERR.
    if (ulIDLen == 0) return SAR_OK;
    if (!pPubKey) {
        SKF_LOG(LOG_ERR, "pPubKey is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
        return SAR_INVALIDPARAMERR;
    }
    if (!pucID) {
        SKF_LOG(LOG_ERR, "pucID is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
        return SAR_INVALIDPARAMERR;
    }
    return SAR_OK;
}

// The object's call on a copy of the caller's length, written back only on success.
template <class Call>
ULONG WithLocalLength(const char* szOperation, ULONG* pulLength, Call&& call) {
    // The object's method works on a std::uint32_t, so the caller's ULONG is copied into a local.
    // On any failure the caller's *pulLength keeps its old value.
    std::uint32_t length = *pulLength;
    const ULONG ulResult = SKFOperationResult(szOperation, call(&length));
    if (ulResult == SAR_OK) *pulLength = length;
    return ulResult;
}

}  // namespace

ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                            unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
    // The arguments are checked before hDev is resolved, so a bad argument is reported even for an
    // unknown device handle.
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckDigestInit(ulAlgID, pPubKey, pucID, ulIDLen, phHash))
            return ulResult;
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                // From here the new hash object is held by the CSKeyRef.
                auto hash = CSKeyRef<CSKeyHash>::Adopt(new CSKeyHash(&device));
                const ULONG ulResult = SKFOperationResult(
                    "DigestInit", hash->DigestInit(ulAlgID, pPubKey, pucID, ulIDLen));
                // *phHash is written only after DigestInit has succeeded and the object has been
                // registered, so on any failure the caller's handle variable is left as it was.
                if (ulResult != SAR_OK) return ulResult;
                if (!CKeyObjectManager::GetInstance()->AddSKeyObject(hash.Get())) {
                    SKF_LOG(LOG_ERR, "AddSKeyObject(pSKeyHash) failed.");
                    return SAR_UNKNOWNERR;
                }
                *phHash = reinterpret_cast<HANDLE>(hash->GetHandle());
                return SAR_OK;
            });
    });
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                        ULONG* pulHashLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // The hash calls switch nothing and take only the CallsOfThisProcess lock, unlike
        // SKF_DigestInit, which takes SKFLocks::Both on the device.
        if (const ULONG ulResult = CheckPointer(pulHashLen)) return ulResult;
        return OnObjectHandle<CSKeyHash>(
            szExport, hHash,
            [&](CSKeyHash& hash) {
                // pbHashData goes to the hash object as given. The length written back comes
                // through WithLocalLength, so *pulHashLen changes only on SAR_OK.
                return WithLocalLength("Digest", pulHashLen, [&](std::uint32_t* length) {
                    return hash.Digest(pbData, ulDataLen, pbHashData, length);
                });
            },
            SKFSwitch::None, SKFLocks::CallsOfThisProcess);
    });
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyHash>(
            szExport, hHash,
            [&](CSKeyHash& hash) {
                // There is no length pointer here, so nothing is pre-checked. Any fault in pbData
                // or ulDataLen is the hash object's status, converted by SKFOperationResult.
                return SKFOperationResult("DigestUpdate", hash.DigestUpdate(pbData, ulDataLen));
            },
            SKFSwitch::None, SKFLocks::CallsOfThisProcess);
    });
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckPointer(pulHashLen)) return ulResult;
        return OnObjectHandle<CSKeyHash>(
            szExport, hHash,
            [&](CSKeyHash& hash) {
                // Same pattern as SKF_Digest: the final length reaches *pulHashLen only when
                // DigestFinal succeeds.
                return WithLocalLength("DigestFinal", pulHashLen, [&](std::uint32_t* length) {
                    return hash.DigestFinal(pHashData, length);
                });
            },
            SKFSwitch::None, SKFLocks::CallsOfThisProcess);
    });
}

ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // Both pointers are checked before hKey is resolved. The handle must name a CSKeySymmKey,
        // and the MAC object is built on that key.
        if (const ULONG ulResult = CheckPointer(pMacParam)) return ulResult;
        if (const ULONG ulResult = CheckPointer(phMac)) return ulResult;
        // Unlike the hash exports, the MAC exports leave the switch and lock arguments of
        // OnObjectHandle at their defaults.
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, [&](CSKeySymmKey& key) -> ULONG {
            auto mac = CSKeyRef<CSKeyMAC>::Adopt(new CSKeyMAC(&key));
            const ULONG ulResult = SKFOperationResult("Init", mac->Init(pMacParam));
            // *phMac is written last, only after Init has succeeded and the object has been
            // registered, so a failure leaves it untouched.
            if (ulResult != SAR_OK) return ulResult;
            if (!CKeyObjectManager::GetInstance()->AddSKeyObject(mac.Get())) {
                SKF_LOG(LOG_ERR, "AddSKeyObject Failed. ulResult = 0x%08x", SAR_UNKNOWNERR);
                return SAR_UNKNOWNERR;
            }
            *phMac = reinterpret_cast<HANDLE>(mac->GetHandle());
            return SAR_OK;
        });
    });
}

ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                     ULONG* pulMacLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckPointer(pulMacLen)) return ulResult;
        return OnObjectHandle<CSKeyMAC>(szExport, hMac, [&](CSKeyMAC& mac) {
            // pulMacLen goes straight to Calc, not through WithLocalLength. What it holds after a
            // failure therefore depends on CSKeyMAC alone.
            return SKFOperationResult("Calc", mac.Calc(pbData, ulDataLen, pbMacData, pulMacLen));
        });
    });
}

ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyMAC>(szExport, hMac, [&](CSKeyMAC& mac) {
            return SKFOperationResult("Update", mac.Update(pbData, ulDataLen));
        });
    });
}

ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (const ULONG ulResult = CheckPointer(pulMacDataLen)) return ulResult;
        return OnObjectHandle<CSKeyMAC>(szExport, hMac, [&](CSKeyMAC& mac) {
            // As in SKF_Mac, the length pointer is handed to Final directly after the null check.
            return SKFOperationResult("Final", mac.Final(pbMacData, pulMacDataLen));
        });
    });
}
