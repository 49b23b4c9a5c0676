// The SM2 key agreement exports.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG, ECCPUBLICKEYBLOB*,
                                              BYTE*, ULONG, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG, ECCPUBLICKEYBLOB*,
                                                    ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*,
                                                    ULONG, BYTE*, ULONG, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                                    BYTE*, ULONG, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyAgreement>(szExport, hAgreementHandle, NotSupportedYet);
    });
}
