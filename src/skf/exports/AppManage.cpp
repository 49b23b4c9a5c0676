// The application exports: creating, listing, deleting, opening and closing applications.
#include <cstring>

#include "platform/Broadcast.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"

namespace {

// Bounds for the checks below: a PIN passes with 6 to 16 characters, a new application's name with
// 1 to 32, and retry counts above 15 are lowered to 15 rather than refused.
constexpr std::size_t kMinPINLength = 6;
constexpr std::size_t kMaxPINLength = 16;
constexpr std::size_t kMaxAppNameLength = 32;
constexpr DWORD kMaxRetryCount = 15;

// The length of a text of at most max characters; max + 1 for a longer one, 0 for none.
std::size_t BoundedLength(const char* text, std::size_t max) {
    // Reading at most max + 1 characters keeps strnlen inside a buffer that is longer than the
    // limit and still shows the overrun. For max 32, a 40-character name gives 33, a 32-character
    // one gives 32, and an empty or null text gives 0.
    return text ? ::strnlen(text, max + 1) : 0;
}

// A null PIN counts as length 0 and fails. A 5-character PIN fails the lower bound. A 20-character
// PIN is cut at 17 by BoundedLength and fails the upper bound.
bool IsPINLengthValid(const char* pin) {
    const std::size_t length = BoundedLength(pin, kMaxPINLength);
    return length >= kMinPINLength && length <= kMaxPINLength;
}

// The failure line of a device operation and its result.
ULONG LoggedFailure(const char* szFormat, QXR usrv) {
    // szFormat takes exactly one argument, the raw device status. That status is logged before
    // ConvertUsrvToSAR translates it into the SAR code the export returns.
    SKF_LOG(LOG_ERR, szFormat, usrv);
    return ConvertUsrvToSAR(usrv);
}

void PostAppsChanged() {
    // Tells listeners on the notify channel that the set of applications on the key changed. It is
    // posted after a successful creation, and after every deletion attempt that got past the MF
    // selection.
    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_APPS_CHANGED, 0);
}

// Registers the new application and hands out its handle.
ULONG HandOut(CSKeyApplication& application, HAPPLICATION* phApplication, const char* szFormat) {
    // When the object manager refuses the object, szFormat is logged with SAR_UNKNOWNERR.
    // phApplication is then left untouched, so the caller gets no handle.
    if (!CKeyObjectManager::GetInstance()->AddSKeyObject(&application)) {
        SKF_LOG(LOG_ERR, szFormat, SAR_UNKNOWNERR);
        return SAR_UNKNOWNERR;
    }
    *phApplication = reinterpret_cast<HAPPLICATION>(application.GetHandle());
    return SAR_OK;
}

}  // namespace

// The output pointer, both PINs and the name are all checked before any device command. The checks
// run in that order, so a null phApplication is reported even when the PINs are also wrong.
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                   DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                   DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION* phApplication) {
    // The body receives the export's name as szExport. The device helpers and the MF check use it
    // in their log lines.
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        SKF_LOG(LOG_DBG, "  CreateApp:[%s]", szAppName ? szAppName : "");
        if (!phApplication) {
            SKF_LOG(LOG_ERR, "phApplication is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (!IsPINLengthValid(szAdminPin)) {
            SKF_LOG(LOG_ERR, "The length of szAdminPin is error.");
            return SAR_PIN_LEN_RANGE;
        }
        if (!IsPINLengthValid(szUserPin)) {
            SKF_LOG(LOG_ERR, "The length of szUserPin is error.");
            return SAR_PIN_LEN_RANGE;
        }
        const std::size_t nameLength = BoundedLength(szAppName, kMaxAppNameLength);
        // nameLength is 0 for a null or empty name and 33 for any name over 32 characters. Both
        // cases are refused as parameter errors, not as PIN errors.
        if (nameLength < 1 || nameLength > kMaxAppNameLength) {
            SKF_LOG(LOG_ERR, "The length of szAppName is error.");
            return SAR_INVALIDPARAMERR;
        }
        // The device must be initialized, and SKFLocks::Both is held for the whole body. The MF
        // check, the creation and both shared-memory updates therefore run as one sequence.
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                // Creation goes ahead only when CheckDeviceIsInMF passes. Its failure code is
                // returned unchanged, not translated.
                ULONG ulResult = CKeyObjectManager::CheckDeviceIsInMF(&device);
                if (ulResult != SAR_OK) {
                    SKF_LOG(LOG_ERR, "CheckDeviceIsInMF(%s) failed. ulResult=0x%08x", szExport,
                            ulResult);
                    return ulResult;
                }
                // FID_MF is recorded as the current ID in shared memory before the application is
                // made. The new application's ID replaces it only once the object reports open.
                QXR usrv = device.SetAppIDInShareMemory(FID_MF);
                if (usrv != QXR_OK)
                    return LoggedFailure("SetInfo MF failed. ulResult=0x%08x", usrv);
                CSKeyRef<CSKeyApplication> application;
                usrv = device.CreateApplication(
                    szAppName, szAdminPin, std::min(dwAdminPinRetryCount, kMaxRetryCount),
                    szUserPin, std::min(dwUserPinRetryCount, kMaxRetryCount), dwCreateFileRights,
                    &application);
                if (usrv != QXR_OK) {
                    // A name the key holds already is the caller's answer.
                    SKF_LOG(usrv == QXR_FILE_EXISTS ? LOG_INF : LOG_ERR,
                            "CreateApplication failed. ulResult=0x%08x", usrv);
                    return usrv == QXR_FILE_EXISTS ? SAR_APPLICATION_EXISTS
                                                   : ConvertUsrvToSAR(usrv);
                }
                // The device's success is not enough on its own. The returned object must report
                // open before its ID is recorded and a handle is given out.
                if (!application->IsOpen()) {
                    SKF_LOG(LOG_ERR, "GetCurAppID failed. ulResult=0x%08x",
                            SAR_APPLICATION_NOT_EXISTS);
                    return SAR_APPLICATION_NOT_EXISTS;
                }
                usrv = device.SetAppIDInShareMemory(application->GetAppID());
                if (usrv != QXR_OK)
                    return LoggedFailure("SetInfo AppID failed. ulResult=0x%08x", usrv);
                // The change notice is posted only after the handle is handed out. Any earlier
                // return posts nothing.
                ulResult =
                    HandOut(*application, phApplication, "AddSKeyObject Failed. ulResult=0x%08x");
                if (ulResult == SAR_OK) PostAppsChanged();
                return ulResult;
            });
    });
}

// szAppName may be null and goes to the device as given. pulSize carries the caller's buffer size
// in and the device's answer out.
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pulSize) {
            SKF_LOG(LOG_ERR, "pulSize is invalid. pulSize = 0x%p.", static_cast<void*>(pulSize));
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              [&](CSKeyDevice& device) -> ULONG {
                                  // The device works on a std::uint32_t copy of the size. *pulSize
                                  // is written back only on success, so a failed call leaves it as
                                  // it was.
                                  std::uint32_t size = *pulSize;
                                  const QXR usrv = device.EnumApplication(szAppName, &size);
                                  if (usrv != QXR_OK) {
                                      return LoggedFailure(
                                          "EnumApplication failed. ulResult=0x%08x", usrv);
                                  }
                                  *pulSize = size;
                                  return SAR_OK;
                              });
    });
}

// Unlike creation, the name is bounded only from above, so an empty name passes these checks and
// reaches DeleteApplication.
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        SKF_LOG(LOG_DBG, "  DelApp:[%s]", szAppName ? szAppName : "");
        if (!szAppName) {
            SKF_LOG(LOG_ERR, "szAppName is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        if (BoundedLength(szAppName, kMaxAppNameLength) > kMaxAppNameLength) {
            SKF_LOG(LOG_ERR, "szAppNameLen is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                const ULONG ulResult = CKeyObjectManager::CheckDeviceIsInMF(&device);
                if (ulResult != SAR_OK) {
                    SKF_LOG(LOG_ERR, "CheckDeviceIsInMF(%s) failed. ulResult=0x%08x", szExport,
                            ulResult);
                    return ulResult;
                }
                // The key is in the MF now, also when no application is deleted: no handle
                // may take the DF recorded before for the current one.
                QXR usrv = device.SetAppIDInShareMemory(FID_MF);
                if (usrv != QXR_OK)
                    return LoggedFailure("SetInfo MF failed. ulResult=0x%08x", usrv);
                usrv = device.DeleteApplication(szAppName);
                // The directory may have changed even when the deletion failed half-way.
                PostAppsChanged();
                if (usrv == QXR_OK) return SAR_OK;
                // No application of that name on the key is the caller's answer, not a fault.
                const bool bNotHeld = usrv == QXR_INVALID_PARAM;
                SKF_LOG(bNotHeld ? LOG_INF : LOG_ERR, "DeleteApplication failed. ulResult=0x%08x",
                        usrv);
                return bNotHeld ? SAR_APPLICATION_NOT_EXISTS : ConvertUsrvToSAR(usrv);
            });
    });
}

// Opening checks the output pointer, then the name's presence, then its length. It makes no MF
// check and no shared-memory update, unlike creation and deletion.
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        SKF_LOG(LOG_DBG, "  OpenApp:[%s]", szAppName ? szAppName : "");
        if (!phApplication) {
            SKF_LOG(LOG_ERR, "phApplication is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (!szAppName) {
            SKF_LOG(LOG_ERR, "szAppName is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        if (BoundedLength(szAppName, kMaxAppNameLength) > kMaxAppNameLength) {
            SKF_LOG(LOG_ERR, "szAppNameLen is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              [&](CSKeyDevice& device) -> ULONG {
                                  CSKeyRef<CSKeyApplication> application;
                                  const QXR usrv = device.OpenApplication(szAppName, &application);
                                  if (usrv != QXR_OK) {
                                      // QXR_INVALID_PARAM from OpenApplication is read as a name
                                      // the key does not hold. It is logged as information and
                                      // returned as SAR_APPLICATION_NOT_EXISTS.
                                      const bool bNotHeld = usrv == QXR_INVALID_PARAM;
                                      SKF_LOG(bNotHeld ? LOG_INF : LOG_ERR,
                                              "OpenApplication failed. ulResult=0x%08x", usrv);
                                      return bNotHeld ? SAR_APPLICATION_NOT_EXISTS
                                                      : ConvertUsrvToSAR(usrv);
                                  }
                                  // An open posts no change notice; only creation and deletion do.
                                  return HandOut(*application, phApplication,
                                                 "AddSKeyObject failed. ulResult=0x%08x");
                              });
    });
}

// A lookup that reports SAR_DEVICE_REMOVED still closes the object and removes the handle. Only
// the other lookup failures return early.
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
    return RunSKFExport(__func__, [&](const char*) -> ULONG {
        CKeyObjectManager* manager = CKeyObjectManager::GetInstance();
        CSKeyRef<CSKeyApplication> application;
        const ULONG ulLookup = manager->CheckAndInitApplicationObject(hApplication, &application);
        if (ulLookup != SAR_OK && ulLookup != SAR_DEVICE_REMOVED) {
            SKF_LOG(LOG_ERR, "CheckAndInitApplicationObject failed. ulResult=0x%08x", ulLookup);
            return ulLookup;
        }
        // If the device lock cannot be taken, the export returns SAR_FAIL before Close. The handle
        // then stays in the table.
        CSKFDevAutoLock lock(application->GetRelatedDevice());
        if (!lock.IsLocked()) return SAR_FAIL;
        // The card is left alone once the key is gone. The switch may verify the kept PIN
        // again: no command of another process may come between it and the DF's selection.
        if (ulLookup == SAR_OK && application->GetSKDevice()->IsConnected()) {
            const CScopedLock<IDevice> keyHeld(application->GetSKDevice()->GetIDevice(),
                                               kSKFLockTimeoutMs);
            // Only a lock status of QXR_FAILED skips the switch. The Close and the removal from
            // the table below run in either case.
            if (keyHeld.Status() != QXR_FAILED) application->SwitchToCurrent(0, false);
        }
        application->Close();
        // DeleteSKeyObject's code is the export's result. A close can therefore report failure
        // after the object itself has already been closed.
        const ULONG ulResult = manager->DeleteSKeyObject(hApplication);
        if (ulResult != SAR_OK)
            SKF_LOG(LOG_ERR, "DeleteSKeyObject failed. ulResult=0x%08x", ulResult);
        return ulResult;
    });
}
