// The access-control exports: device authentication and its key, and the PINs of an application.
#include <cstring>

#include "device/DeviceInterface.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"

namespace {

// The device authentication key must be exactly 16 bytes.
constexpr ULONG kDevAuthKeyLength = 16;
// The authentication data is 8 to 32 bytes, both ends included.
constexpr ULONG kMinAuthDataLength = 8;
constexpr ULONG kMaxAuthDataLength = 32;
// These bounds apply to new PINs only; old and admin PINs are checked only for being non-empty.
constexpr std::size_t kMinPINLength = 6;
constexpr std::size_t kMaxPINLength = 16;
// The card's answer to a wrong authentication cryptogram.
constexpr QXR kSWAuthDataWrong = 0xC0006984;

bool IsNewPINLengthValid(const char* pin) {
    // Reads at most 17 bytes, so a longer string counts as 17 and fails without being read to its
    // end.
    const std::size_t length = ::strnlen(pin, kMaxPINLength + 1);
    return length >= kMinPINLength && length <= kMaxPINLength;
}

// The device exports work in the key's MF, which they record as the key's current DF.
ULONG EnterMF(const char* szExport, CSKeyDevice& device) {
    // Fails before the current DF is recorded, leaving the shared record as it was.
    const ULONG ulResult = CKeyObjectManager::CheckDeviceIsInMF(&device);
    if (ulResult != SAR_OK) {
        SKF_LOG(LOG_ERR, "CheckDeviceIsInMF(%s) failed. ulResult=0x%08x", szExport, ulResult);
        return ulResult;
    }
    // The status is converted only after it is logged, so the log shows the device's own code.
    const QXR usrv = device.SetAppIDInShareMemory(FID_MF);
    if (usrv == QXR_OK) return SAR_OK;
    SKF_LOG(LOG_ERR, "GetInfo failed. ulResult=0x%08x", usrv);
    return ConvertUsrvToSAR(usrv);
}

}  // namespace

ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // The length is checked before the handle is looked up, so a bad length never takes the
        // locks.
        if (ulKeyLen != kDevAuthKeyLength) {
            SKF_LOG(LOG_ERR, "ulKeyLen is invalid. ulKeyLen = %d", ulKeyLen);
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                ULONG ulResult = EnterMF(szExport, device);
                if (ulResult != SAR_OK) return ulResult;
                const QXR usrv = device.GetIDevice()->ChangeDevAuthKey(pbKeyValue, ulKeyLen);
                // Converts the device status first; only the not-logged-in result is then
                // remapped.
                ulResult = SKFOperationResult("ChangeDevAuthKey", usrv);
                // Without a device authentication the card refuses the key.
                return ulResult == SAR_USER_NOT_LOGGED_IN ? SAR_KEYUSAGEERR : ulResult;
            });
    });
}

ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // Checked before the handle is looked up or any lock is taken.
        if (ulLen < kMinAuthDataLength || ulLen > kMaxAuthDataLength) {
            SKF_LOG(LOG_ERR, "ulLen is invalid. ulLen:%d", ulLen);
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                const ULONG ulResult = EnterMF(szExport, device);
                if (ulResult != SAR_OK) return ulResult;
                const QXR usrv = device.GetIDevice()->DevAuth(pbAuthData, ulLen);
                if (usrv == QXR_OK) return SAR_OK;
                SKF_LOG(LOG_ERR, "pSKeyDevice->DevAuth failed. usrv=0x%08x", usrv);
                // Only the card's wrong-cryptogram status becomes SAR_INDATAERR; every other
                // status goes through the general conversion.
                return usrv == kSWAuthDataWrong ? SAR_INDATAERR : ConvertUsrvToSAR(usrv);
            });
    });
}

ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                           LPSTR szNewPin, ULONG* pulRetryCount) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!szOldPin || !szNewPin || !pulRetryCount) {
            SKF_LOG(LOG_ERR, "Parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        // An empty old PIN is reported as a length error, not as a parameter error.
        if (!*szOldPin) {
            SKF_LOG(LOG_ERR, "CheckPinValid-OldPin failed.");
            return SAR_PIN_LEN_RANGE;
        }
        if (!IsNewPINLengthValid(szNewPin)) {
            SKF_LOG(LOG_ERR, "CheckPinValid-NewPin failed.");
            return SAR_PIN_LEN_RANGE;
        }
        // CallersPIN is passed to the object call here, as it is for VerifyPIN and UnblockPIN but
        // not for GetPINInfo.
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication,
            [&](CSKeyApplication& application) {
                return SKFOperationResult(
                    "ChangePIN",
                    application.ChangePIN(ulPINType, szOldPin, szNewPin, pulRetryCount));
            },
            SKFSwitch::CallersPIN);
    });
}

ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) {
            SKF_LOG(LOG_ERR, "Pin parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [&](CSKeyApplication& application) {
                return SKFOperationResult(
                    "GetPINInfo", application.GetPINInfo(ulPINType, pulMaxRetryCount,
                                                         pulRemainRetryCount, pbDefaultPin));
            });
    });
}

ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                           ULONG* pulRetryCount) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // Unlike the other PIN exports, a null application handle is refused here before any
        // lookup.
        if (!hApplication || !szPIN || !pulRetryCount) {
            SKF_LOG(LOG_ERR, "Parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        // Only emptiness is checked; the application judges any other length.
        if (!*szPIN) {
            SKF_LOG(LOG_ERR, "CheckPinValid-NewPin failed.");
            return SAR_PIN_LEN_RANGE;
        }
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication,
            [&](CSKeyApplication& application) {
                return SKFOperationResult("VerifyPIN",
                                          application.VerifyPIN(ulPINType, szPIN, pulRetryCount));
            },
            SKFSwitch::CallersPIN);
    });
}

ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                            ULONG* pulRetryCount) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!szAdminPIN || !szNewUserPIN || !pulRetryCount) {
            SKF_LOG(LOG_ERR, "Parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        // Unlike ChangePIN, this length error is returned without a log line.
        if (!*szAdminPIN || !IsNewPINLengthValid(szNewUserPIN)) return SAR_PIN_LEN_RANGE;
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication,
            [&](CSKeyApplication& application) {
                return SKFOperationResult(
                    "UnblockPIN", application.UnblockPIN(szAdminPIN, szNewUserPIN, pulRetryCount));
            },
            SKFSwitch::CallersPIN);
    });
}

// There are no arguments to check beyond the handle, which the object lookup resolves.
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnObjectHandle<CSKeyApplication>(
            szExport, hApplication, [](CSKeyApplication& application) {
                return SKFOperationResult("ClearSecureState", application.ClearSecureState());
            });
    });
}
