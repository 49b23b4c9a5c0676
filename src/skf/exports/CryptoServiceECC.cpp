// The SM2 exports other than key agreement: key pairs, signatures, verification, session keys
// wrapped under a public key, and operations with the caller's keys.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG, ECCPUBLICKEYBLOB*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE*, ULONG, PECCSIGNATUREBLOB) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG, ECCPUBLICKEYBLOB*,
                                     PECCCIPHERBLOB, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCCIPHERBLOB) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB*, PECCCIPHERBLOB, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}
