// Decryption with a container's private key and the session-key extensions.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKF_GenerateKey(HCONTAINER hContainer, ULONG, HANDLE*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ULONG, PECCCIPHERBLOB, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

// Another name of SKF_ECCPrvKeyDecrypt, without a frame of its own.
ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType, PECCCIPHERBLOB pCipherText,
                               BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return SKF_ECCPrvKeyDecrypt(hContainer, ulKeyType, pCipherText, pbPlainText, pulPlainTextLen);
}

ULONG DEVAPI SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKFX_PriKeyDecrypt(HCONTAINER hContainer, BOOL, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB*,
                                             PECCCIPHERBLOB) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hSessionKey, NotSupportedYet);
    });
}

ULONG DEVAPI SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB*, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeySymmKey>(szExport, hSessionKey, NotSupportedYet);
    });
}
