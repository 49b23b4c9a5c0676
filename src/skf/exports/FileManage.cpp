// The file exports of an application.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR, ULONG, ULONG, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR, FILEATTRIBUTE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR, ULONG, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR, ULONG, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}
