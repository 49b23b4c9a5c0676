// The RSA exports: key pairs on the key or for the caller, signatures, verification, session
// keys wrapped under a public key, and raw operations with the caller's keys.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG, RSAPRIVATEKEYBLOB*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG, RSAPUBLICKEYBLOB*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG, BYTE*, ULONG, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*,
                                     HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*,
                                       ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*,
                                       ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}
