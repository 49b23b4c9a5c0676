// The e-seal exports: seal data and the two key indexes of an application.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI EPS_ImportSymmKey(HCONTAINER hContainer, ULONG, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI EPS_WriteESealData(HAPPLICATION hApplication, BYTE*, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI EPS_ReadESealData(HAPPLICATION hApplication, ULONG, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI EPS_Encrypt(HAPPLICATION hApplication, ULONG, ULONG, BYTE*, ULONG, ULONG, BYTE*, ULONG,
                         BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI EPS_Decrypt(HAPPLICATION hApplication, ULONG, ULONG, BYTE*, ULONG, ULONG, BYTE*, ULONG,
                         BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}

ULONG DEVAPI EPS_Mac(HAPPLICATION hApplication, ULONG, ULONG, BYTE*, ULONG, ULONG, BYTE*, ULONG,
                     BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(szExport, hApplication, NotSupportedYet);
    });
}
