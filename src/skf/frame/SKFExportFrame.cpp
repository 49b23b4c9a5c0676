/*
 * Out-of-line helpers of the export frame. Each turns a failure into an SKF result and a log line,
 * using SKFFailureLogLevel for the level, so the header's templates keep only the control flow.
 */
#include "skf/frame/SKFExportFrame.h"

#include "skf/frame/CallersAnswers.h"
#include "skf/frame/StatusMap.h"

ULONG SKFOperationResult(const char* szOperation, QXR usrv) {
    // Success returns without a log line; every other status is logged under the operation's name,
    // then mapped.
    if (usrv == QXR_OK) return SAR_OK;
    SKF_LOG(SKFFailureLogLevel(usrv), "%s failed. usrv = 0x%08x", szOperation, usrv);
    return ConvertUsrvToSAR(usrv);
}

namespace skf_frame_detail {

void LogLookupFailure(const char* szLookup, const char* szExport, ULONG ulResult) {
    SKF_LOG(SKFFailureLogLevel(ulResult), "%s(%s) failed. ulResult=0x%08x", szLookup, szExport,
            ulResult);
}

ULONG CheckStillConnected(const char* szExport, const CSKeyDevice& device) {
    if (device.IsConnected()) return SAR_OK;
    SKF_LOG(LOG_ERR, "%s: Dev %s is not connected any more.", szExport, device.GetDevName());
    return SAR_DEVICE_REMOVED;
}

ULONG SwitchToApplication(CSKeyApplication& application, SKFKeptLogin keptLogin) {
    const ULONG ulResult = application.SwitchToCurrent(0, false, keptLogin);
    if (ulResult == SAR_OK) return SAR_OK;
    SKF_LOG(LOG_ERR, "pSKeyApplication SwitchToCurrent failed. ulResult=0x%08x", ulResult);
    return ConvertUsrvToSAR(ulResult);
}

}  // namespace skf_frame_detail
