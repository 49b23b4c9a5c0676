// The digest and MAC exports.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG, ECCPUBLICKEYBLOB*, unsigned char*, ULONG,
                            HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyHash>(szExport, hHash, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyHash>(szExport, hHash, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyHash>(szExport, hHash, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM*, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyMAC>(szExport, hMac, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyMAC>(szExport, hMac, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyMAC>(szExport, hMac, NotSupportedYet);
    });
}
