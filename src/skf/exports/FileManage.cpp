// The file exports of an application.
#include <algorithm>
#include <cstring>

#include "skf/frame/SKFExportFrame.h"

namespace {

// Longest name accepted, in bytes before the terminator: a 32-byte name passes and a 33-byte one
// is refused before any handle lookup.
constexpr std::size_t kMaxFileNameLength = 32;
// Upper bound of ulFileSize in SKF_CreateFile. With the zero check, the accepted sizes are 1
// through 32768.
constexpr ULONG kMaxFileSize = 32768;

// The checks of a file name every export with one makes before the lookup.
bool IsFileNameAccepted(const char* szFileName, const char* szTooLong) {
    // A null name and a name longer than kMaxFileNameLength are both refused, each logged once.
    // szTooLong only picks the log wording, so the export's answer is the same either way. An
    // empty name passes here.
    if (!szFileName) {
        SKF_LOG(LOG_ERR, "szFileName is invalid. szFileName = 0x%08x.", 0u);
        return false;
    }
    if (std::strlen(szFileName) > kMaxFileNameLength) {
        SKF_LOG(LOG_ERR, "%s", szTooLong);
        return false;
    }
    return true;
}

constexpr char kNameTooLong[] = "The Length of FileName is error.";
constexpr char kSzNameTooLong[] = "The Length of szFileName is error.";

}  // namespace

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                            ULONG ulReadRights, ULONG ulWriteRights) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // Name checks run before hApplication is looked up, so a bad name answers
        // SAR_INVALIDPARAMERR even when the handle is unknown.
        if (!IsFileNameAccepted(szFileName, kNameTooLong)) return SAR_INVALIDPARAMERR;
        SKF_LOG(LOG_DBG, "  CreateFile:[%s]", szFileName);
        SKF_LOG(LOG_INF, "szFileName:%s. ulFileSize = 0x%08x.", szFileName, ulFileSize);
        // Zero and anything above 32768 are refused: 0x8000 passes and 0x8001 does not.
        if (ulFileSize == 0 || ulFileSize > kMaxFileSize) {
            SKF_LOG(LOG_ERR, "ulFileSize is invalid. ulFileSize = 0x%08x.", ulFileSize);
            return SAR_INVALIDPARAMERR;
        }
        // Only SKF_CreateFile refuses an empty name; the other file exports hand it on. It is
        // logged with the too-long text.
        if (!*szFileName) {
            SKF_LOG(LOG_ERR, "%s", kNameTooLong);
            return SAR_INVALIDPARAMERR;
        }
        // The callback gets the application the handle names as a CSKeyApplication&. The status of
        // its CreateFile goes through SKFOperationResult under the step name.
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return SKFOperationResult(
                    "CreateFile",
                    application.CreateFile(szFileName, ulFileSize, ulReadRights, ulWriteRights));
            });
    });
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!IsFileNameAccepted(szFileName, kNameTooLong)) return SAR_INVALIDPARAMERR;
        SKF_LOG(LOG_DBG, "  DeleteFile:[%s]", szFileName);
        SKF_LOG(LOG_INF, "szFileName:%s.", szFileName);
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return SKFOperationResult("DeleteFile", application.DeleteFile(szFileName));
            });
    });
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // Only pulSize is required here; szFileList goes on to EnumFiles as given, null included.
        if (!pulSize) {
            SKF_LOG(LOG_ERR, "pulSize is invalid. pulSize = 0x%08x.", 0u);
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return SKFOperationResult("EnumFiles", application.EnumFiles(szFileList, pulSize));
            });
    });
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                             FILEATTRIBUTE* pFileInfo) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // pFileInfo is not checked here and goes to GetFileInfo as given.
        if (!IsFileNameAccepted(szFileName, kSzNameTooLong)) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return SKFOperationResult("GetFileInfo",
                                          application.GetFileInfo(szFileName, pFileInfo));
            });
    });
}

ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                          BYTE* pbOutData, ULONG* pulOutLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!IsFileNameAccepted(szFileName, kSzNameTooLong)) return SAR_INVALIDPARAMERR;
        // Both output pointers are checked here because *pulOutLen is read below to cap the
        // request.
        if (!pbOutData || !pulOutLen) return SAR_INVALIDPARAMERR;
        SKF_LOG(LOG_DBG, "  ReadFile:[%s], ulOffset:%d. ulSize:%d.", szFileName, ulOffset, ulSize);
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                // The length asked of the key is the smaller of ulSize and the caller's buffer
                // length. For example, ulSize 100 with *pulOutLen 64 asks for 64 bytes, so the
                // request never exceeds what pbOutData holds. pulOutLen is also passed on.
                return SKFOperationResult(
                    "ReadFile",
                    application.ReadFile(szFileName, ulOffset, std::min(ulSize, *pulOutLen),
                                         pbOutData, pulOutLen));
            });
    });
}

ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           BYTE* pbData, ULONG ulSize) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!IsFileNameAccepted(szFileName, kNameTooLong)) return SAR_INVALIDPARAMERR;
        // A null pbData is accepted only with ulSize 0, as in a zero-length write at some offset.
        if (!pbData && ulSize != 0) return SAR_INVALIDPARAMERR;
        SKF_LOG(LOG_DBG, "  WriteFile:[%s]. ulOffset:%d. ulSize:%d.", szFileName, ulOffset, ulSize);
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return SKFOperationResult(
                    "WriteFile", application.WriteFile(szFileName, ulOffset, pbData, ulSize));
            });
    });
}
