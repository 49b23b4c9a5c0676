// Random numbers, public key export, session keys, the symmetric cipher exports and the closing
// of any handle.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::None,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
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
