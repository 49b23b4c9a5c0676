// The container exports: containers of an application and their certificates.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR, HCONTAINER*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR, HCONTAINER*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

// Closes any handle, as SKF_CloseHandle does; takes no lock.
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
    return RunSKFExport(__func__, [&](const char*) {
        const ULONG ulResult = CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(hContainer);
        if (ulResult != SAR_OK)
            SKF_LOG(LOG_ERR, "DeleteSKObjectByHandle(hContainer) failed. ulResult=0x%08x",
                    ulResult);
        return ulResult;
    });
}

ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}
