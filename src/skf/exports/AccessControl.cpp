// The access-control exports: device authentication and its key, and the PINs of an application.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG, LPSTR, LPSTR, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG, ULONG*, ULONG*, BOOL*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG, LPSTR, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR, LPSTR, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}
