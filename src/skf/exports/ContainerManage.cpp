// The container exports: containers of an application and their certificates.
#include <cstring>

#include "skf/frame/CallersAnswers.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"

namespace {

// A container name of up to 64 characters passes and a 65-character one is refused. An empty name
// passes this check and is left to the application's own call.
constexpr std::size_t kMaxContainerNameLength = 64;

// A new container object of the application, bound by bind(CSKeyApplication&,
// CSKeyContainer&) -> QXR and handed out through phContainer.
template <class Bind>
ULONG NewContainerHandle(CSKeyApplication& application, const char* szOperation,
                         HCONTAINER* phContainer, Bind&& bind) {
    // nothrow new yields null when allocation fails. That becomes SAR_MEMORYERR instead of an
    // exception leaving the export.
    auto container =
        CSKeyRef<CSKeyContainer>::Adopt(new (std::nothrow) CSKeyContainer(&application));
    if (!container) {
        SKF_LOG(LOG_ERR, "pSKeyContainer is invalid.");
        return SAR_MEMORYERR;
    }
    // The bind step, either CreateContainer or OpenContainer, runs before registration. A failed
    // bind therefore never reaches AddSKeyObject and never gets a handle.
    const ULONG ulResult = SKFOperationResult(szOperation, bind(application, *container));
    if (ulResult != SAR_OK) return ulResult;
    // If the table refuses the container, phContainer is not written and SAR_UNKNOWNERR is
    // returned even though the bind succeeded.
    if (!CKeyObjectManager::GetInstance()->AddSKeyObject(container.Get())) {
        SKF_LOG(LOG_ERR, "AddSKeyObject(pSKeyContainer) failed.");
        return SAR_UNKNOWNERR;
    }
    *phContainer = reinterpret_cast<HCONTAINER>(container->GetHandle());
    return SAR_OK;
}

}  // namespace

// Create and open share NewContainerHandle. They differ only in the bind lambda and in the order
// of their argument checks.
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                 HCONTAINER* phContainer) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        SKF_LOG(LOG_DBG, "  CreateContainer:[%s]", szContainerName ? szContainerName : "");
        if (!phContainer) {
            SKF_LOG(LOG_ERR, "SKF_CreateContainer-phContainer is NULL");
            return SAR_INVALIDPARAMERR;
        }
        if (!szContainerName) {
            SKF_LOG(LOG_DBG, "szContainerName is invalid. It can't be NULL.");
            return SAR_INVALIDPARAMERR;
        }
        // strlen needs a terminated name. A 64-character name passes and a 65-character name fails
        // with SAR_INVALIDPARAMERR.
        if (std::strlen(szContainerName) > kMaxContainerNameLength) {
            SKF_LOG(LOG_DBG, "szContainerName is invalid. Its length is too long.");
            return SAR_INVALIDPARAMERR;
        }
        // The body runs on the CSKeyApplication that OnObjectHandle finds for hApplication.
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return NewContainerHandle(application, "CreateContainer", phContainer,
                                          [&](CSKeyApplication& app, CSKeyContainer& container) {
                                              return app.CreateContainer(szContainerName,
                                                                         &container);
                                          });
            });
    });
}

ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        SKF_LOG(LOG_DBG, "  DeleteContainer:[%s]", szContainerName ? szContainerName : "");
        if (!szContainerName) {
            SKF_LOG(LOG_DBG, "szContainerName is invalid. It can't be NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (std::strlen(szContainerName) > kMaxContainerNameLength) {
            SKF_LOG(LOG_DBG, "szContainerName is invalid. Its length is too long.");
            return SAR_INVALIDPARAMERR;
        }
        // Deletion hands out no handle, so no container object is made. Only the status of
        // DeleteContainer is mapped.
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return SKFOperationResult("DeleteContainer",
                                          application.DeleteContainer(szContainerName, true));
            });
    });
}

ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               HCONTAINER* phContainer) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        SKF_LOG(LOG_DBG, "  OpenContainer:[%s]", szContainerName ? szContainerName : "");
        if (!szContainerName) {
            SKF_LOG(LOG_DBG, "szContainerName is invalid.It can't be NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (std::strlen(szContainerName) > kMaxContainerNameLength) {
            SKF_LOG(LOG_DBG, "szContainerName is invalid.Its length is too long.");
            return SAR_INVALIDPARAMERR;
        }
        // Here the output pointer is checked after the name, unlike in creation. A call with both
        // a null name and a null phContainer therefore logs the name problem, and this check
        // returns without a log.
        if (!phContainer) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return NewContainerHandle(application, "OpenContainer", phContainer,
                                          [&](CSKeyApplication& app, CSKeyContainer& container) {
                                              return app.OpenContainer(szContainerName, &container);
                                          });
            });
    });
}

// Closes any handle, as SKF_CloseHandle does; takes no lock. A handle that names nothing
// (closed already, or with its application) is the caller's to know, no fault.
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
    return RunSKFExport(__func__, [&](const char*) {
        const ULONG ulResult = CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(hContainer);
        if (ulResult != SAR_OK)
            SKF_LOG(LOG_INF, "DeleteSKObjectByHandle(hContainer) failed. ulResult=0x%08x",
                    ulResult);
        return ulResult;
    });
}

// szContainerName may be null and is passed through as given. The size goes through a 32-bit copy
// and is written back only when SKFOperationResult gives SAR_OK.
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pulSize) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                std::uint32_t size = *pulSize;
                const ULONG ulResult = SKFOperationResult(
                    "EnumContainer", application.EnumContainer(szContainerName, &size));
                if (ulResult == SAR_OK) *pulSize = size;
                return ulResult;
            });
    });
}

ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // The output pointer is checked before the handle lookup. GetContainerType then writes to
        // it directly.
        if (!pulContainerType) return SAR_INVALIDPARAMERR;
        return OnObjectHandle<CSKeyContainer>(szExport, hContainer, [&](CSKeyContainer& container) {
            return SKFOperationResult("GetContainerType",
                                      container.GetContainerType(pulContainerType));
        });
    });
}

// A buffer and a non-zero length are both needed before the container is looked up. bSignFlag is
// reduced to a bool, so any non-zero value, 2 included, is passed as true.
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG ulCertLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pbCert) {
            SKF_LOG(LOG_ERR, "pbCert is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (ulCertLen == 0) {
            SKF_LOG(LOG_ERR, "pbCertLen is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
                const QXR usrv = container.ImportCert(bSignFlag != 0, pbCert, ulCertLen);
                if (usrv == QXR_OK) return SAR_OK;
                SKF_LOG(LOG_ERR, "ImportCert failed. bSignFlag = %d. usrv = 0x%08x", bSignFlag,
                        usrv);
                return ConvertUsrvToSAR(usrv);
            });
    });
}

ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG* pulCertLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        return OnObjectHandle<CSKeyContainer>(
            szExport, hContainer, [&](CSKeyContainer& container) -> ULONG {
                // pulCertLen is checked only after the handle lookup, so a bad handle is reported
                // before a null length pointer. pbCert itself goes to ExportCert unchecked.
                if (!pulCertLen) return SAR_INVALIDPARAMERR;
                std::uint32_t length = *pulCertLen;
                const QXR usrv = container.ExportCert(bSignFlag != 0, pbCert, &length);
                // The length is written back only on success. On failure the caller's *pulCertLen
                // stays as passed in.
                if (usrv == QXR_OK) {
                    *pulCertLen = length;
                    return SAR_OK;
                }
                // The log level comes from SKFFailureLogLevel for this status rather than a fixed
                // LOG_ERR.
                SKF_LOG(SKFFailureLogLevel(usrv), "ExportCert failed. bSignFlag:%d, usrv = 0x%08x",
                        bSignFlag, usrv);
                return ConvertUsrvToSAR(usrv);
            });
    });
}
