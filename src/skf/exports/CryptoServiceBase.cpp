// Random numbers, public key export, session keys, the symmetric cipher exports and the closing
// of any handle.
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"

ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::None,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                 ULONG* pulBlobLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        const auto flag = static_cast<ULONG>(bSignFlag);
        if (flag != 0 && flag != 1 && flag != 0xFFFFFFFF) {
            SKF_LOG(LOG_ERR, "The parameter bSignFlag is wrong! bSignFlag:%d", bSignFlag);
            return SAR_INVALIDPARAMERR;
        }
        if (!pulBlobLen) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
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

ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG, BYTE*, ULONG, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE*, ULONG, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

// Takes the handle, of any class, out of the table without the device's locks; the object
// goes with the last reference to it.
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
    return RunSKFExport(__func__, [&](const char*) {
        return CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(hHandle);
    });
}
