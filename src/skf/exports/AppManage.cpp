// The application exports: creating, listing, deleting, opening and closing applications.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD,
                                   HAPPLICATION*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR, HAPPLICATION*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}
