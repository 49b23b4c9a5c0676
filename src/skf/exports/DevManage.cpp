// The device management exports: device events, listing, connecting and disconnecting keys,
// their presence, raw commands, device information, the caller-held device lock and the label.
#include <cstring>

#include "device/DeviceInterface.h"
#include "skf/device/KeyDevStateManager.h"
#include "skf/device/ShortDevNameManager.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/SKFLibrary.h"
#include "skf/frame/StatusMap.h"

namespace {

// The label buffer size: 32 characters and a terminating zero.
constexpr std::size_t kLabelSize = 33;
// Lists keys formatted for any interface, for the rest of the process: a mode of the
// formatting callers.
constexpr std::uint32_t kHiddenPresentMode = 0x6B5D0E43;
// The values SKF_GetDevState reports: 1 when the device could be opened, 0 when it is gone, and
// 0x10 for any other outcome.
constexpr ULONG kDevStatePresent = 1;
constexpr ULONG kDevStateAbsent = 0;
constexpr ULONG kDevStateUnknown = 0x10;
// The two status bytes SKF_Transmit appends after the response data.
constexpr std::uint32_t kStatusWordSize = 2;
constexpr std::uint32_t kTimeModeDefault = 1;

// The process's first listing of the keys, which gives them their short names in the table
// every process shares; the monitor's own first listing may not have run yet.
void EnsureFirstListing() {
    // EnumDev with a null list and a zero size asks only for the needed size. Its result is
    // ignored here; the call is made only for its side effect of a first listing.
    CKeyDevStateManager::CUse manager;
    if (manager->IsDevListReady()) return;
    ULONG size = 0;
    manager->EnumDev(nullptr, &size);
}

// The failure line of an operation on the device of that name, and its result.
ULONG LoggedFailure(const char* szFormat, const char* szDevName, QXR usrv) {
    SKF_LOG(LOG_ERR, szFormat, szDevName, usrv);
    return ConvertUsrvToSAR(usrv);
}

}  // namespace

ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    return RunSKFExport(__func__, [&](const char*) -> ULONG {
        // A monitor the load could not start for want of room starts now, or says why not.
        if (const QXR usrv = FinishSKFLibraryStart()) return ConvertUsrvToSAR(usrv);
        // On this path the function's own name is not passed on. Waiting and cancelling go through
        // the shared state manager, so the wait can be cancelled from another thread.
        return CKeyDevStateManager::CUse()->WaitForDevEvent(szDevName, pulDevNameLen, pulEvent);
    });
}

ULONG DEVAPI SKF_CancelWaitForDevEvent(void) {
    return RunSKFExport(
        __func__, [](const char*) { return CKeyDevStateManager::CUse()->CancelWaitForDevEvent(); });
}

ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return RunSKFExport(__func__, [&](const char*) -> ULONG {
        // The library start must finish before the listing runs under the token manager lock.
        if (const QXR usrv = FinishSKFLibraryStart()) {
            SKF_LOG(LOG_ERR, "ITokenMgr::Initialize failed. usrv = 0x%08x", usrv);
            return ConvertUsrvToSAR(usrv);
        }
        return UnderTokenMgrLock([&]() -> ULONG {
            // The special mode is applied before pulSize is checked, so it takes effect even when
            // the call then fails. Any other nonzero bPresent and FALSE give the same listing;
            // FALSE only adds a warning.
            if (static_cast<std::uint32_t>(bPresent) == kHiddenPresentMode) {
                CKeyDevStateManager::SwitchFormatCheckOff();
            } else if (!bPresent) {
                SKF_LOG(LOG_WRN, "bPresent is FALSE.");
            }
            if (!pulSize) {
                SKF_LOG(LOG_ERR, "pulSize is NULL.");
                return SAR_INVALIDPARAMERR;
            }
            // As with the size query in EnsureFirstListing, a null szNameList asks only for the
            // size.
            const ULONG ulResult = CKeyDevStateManager::CUse()->EnumDev(szNameList, pulSize);
            if (ulResult != SAR_OK) SKF_LOG(LOG_ERR, "EnumDev failed. ulResult = 0x%08x", ulResult);
            return ulResult;
        });
    });
}

ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return RunSKFExport(__func__, [&](const char*) -> ULONG {
        // A start the load could not finish (a table another process kept) finishes now.
        if (const QXR usrv = FinishSKFLibraryStart()) return ConvertUsrvToSAR(usrv);
        return UnderTokenMgrLock([&]() -> ULONG {
            if (!szName || !phDev) {
                SKF_LOG(LOG_ERR, "szName == NULL || phDev == NULL");
                return SAR_INVALIDPARAMERR;
            }
            // The first listing assigns the short names, so ConnectDev below can resolve a short
            // szName.
            EnsureFirstListing();
            auto device = CSKeyRef<CSKeyDevice>::Adopt(new CSKeyDevice);
            const QXR usrv = device->ConnectDev(szName);
            if (usrv != QXR_OK) {
                SKF_LOG(LOG_ERR, "ConnectDev %s failed. usrv = 0x%08x", szName, usrv);
                return ConvertUsrvToSAR(usrv);
            }
            // *phDev is written only after the table accepts the device, so a failure here gives
            // the caller no handle.
            if (!CKeyObjectManager::GetInstance()->AddSKeyObject(device.Get())) {
                SKF_LOG(LOG_ERR, "AddSKeyObject(pSKeyDevice) failed. ulResult=0x%08x",
                        SAR_UNKNOWNERR);
                return SAR_UNKNOWNERR;
            }
            *phDev = reinterpret_cast<DEVHANDLE>(device->GetHandle());
            return SAR_OK;
        });
    });
}

ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        // The thread's locks are released first, using a plain lookup. This happens even when the
        // checked lookup below then fails.
        CKeyObjectManager* table = CKeyObjectManager::GetInstance();
        CSKeyRef<CSKeyDevice> found;
        // The key stays locked for every other process while this thread holds it.
        if (table->GetSKeyObjectFromHandle(hDev, &found)) found->ReleaseThreadLocks();
        CSKeyRef<CSKeyDevice> device;
        const ULONG ulLookup = table->CheckAndInitDeviceObject(hDev, &device, false);
        // A removed device only has its table entry deleted. There is nothing left to lock or
        // disconnect.
        if (ulLookup == SAR_DEVICE_REMOVED) return table->DeletDeviceObject(hDev);
        if (ulLookup != SAR_OK) {
            skf_frame_detail::LogLookupFailure("CheckAndInitDeviceObject", szExport, ulLookup);
            return ulLookup;
        }
        // The entry is deleted while the device lock is held and before DisconnectDev. A failed
        // delete therefore leaves the device connected and still in the table.
        CSKFDevAutoLock lock(device.Get());
        if (!lock.IsLocked()) return SAR_FAIL;
        const ULONG ulResult = table->DeletDeviceObject(hDev);
        if (ulResult != SAR_OK) {
            SKF_LOG_AT("", 0, LOG_ERR, "DeletDeviceObject Failed. ulResult = 0x%08x", ulResult);
            return ulResult;
        }
        if (!device->DisconnectDev()) {
            SKF_LOG(LOG_ERR, "DisconnectDev %s failed. ulResult = 0x%08x", device->GetDevName(),
                    SAR_OBJERR);
            return SAR_OBJERR;
        }
        return SAR_OK;
    });
}

// Both pointers are checked before the library start is finished, so a bad argument never triggers
// the start.
ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return RunSKFExport(__func__, [&](const char*) -> ULONG {
        if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
        if (const QXR usrv = FinishSKFLibraryStart()) return ConvertUsrvToSAR(usrv);
        return UnderTokenMgrLock([&]() -> ULONG {
            EnsureFirstListing();
            // A short name is turned into its device path through the shared table. A name with no
            // entry is used as the path itself.
            const std::string path =
                CShortDevNameManager::GetMapped()->GetDevPath(szDevName).value_or(
                    std::string(szDevName));
            IDevice* device = nullptr;
            // The device is opened only to test whether it answers, and it is released at once.
            // Only the status code decides the state, and the call itself returns SAR_OK in all
            // three cases.
            const QXR usrv = IDevice::CreateIDevice(path.c_str(), 0, 0, &device);
            if (device) device->Release();
            *pulDevState = usrv == QXR_OK               ? kDevStatePresent
                           : usrv == QXR_DEVICE_REMOVED ? kDevStateAbsent
                                                        : kDevStateUnknown;
            return SAR_OK;
        });
    });
}

ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        SKF_LOG(LOG_INF, "SKF_SetLabel-%s", szLabel ? szLabel : "");
        if (!szLabel) return SAR_INVALIDPARAMERR;
        return OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                // The buffer is zeroed, so the label read from the device is compared as a
                // terminated string of at most 33 bytes.
                char label[kLabelSize] = {};
                QXR usrv = device.GetIDevice()->GetLabel(label);
                if (usrv != QXR_OK) {
                    SKF_LOG(LOG_ERR, "GetLabel failed. usrv = 0x%08x", usrv);
                    return ConvertUsrvToSAR(usrv);
                }
                // An unchanged label is not written again, and the call returns SAR_OK without
                // touching the device.
                if (std::strncmp(label, szLabel, kLabelSize) == 0) {
                    SKF_LOG(LOG_INF, "The old Label equals new Label, so do not need SetLabel!");
                    return SAR_OK;
                }
                usrv = device.GetIDevice()->SetLabel(szLabel);
                if (usrv != QXR_OK) {
                    SKF_LOG(LOG_ERR, "SetLabel  failed. usrv = 0x%08x", usrv);
                    return ConvertUsrvToSAR(usrv);
                }
                return SAR_OK;
            });
    });
}

ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pDevInfo) return SAR_INVALIDPARAMERR;
        const ULONG ulResult = OnDeviceHandle(
            szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
            [&](CSKeyDevice& device) -> ULONG {
                DevInfoRecord record{};
                const QXR usrv = device.GetIDevice()->GetDevInfo(&record);
                if (usrv != QXR_OK) {
                    return LoggedFailure("Dev %s : GetDevInfo  failed. usrv = 0x%08x",
                                         device.GetDevName(), usrv);
                }
                ConvertDevInfoToSKF(record, pDevInfo);
                return SAR_OK;
            });
        // The label is logged only on SAR_OK, because pDevInfo is filled in only when the
        // conversion ran.
        if (ulResult == SAR_OK) SKF_LOG(LOG_INF, "SKF_GetDevInfo-Label:%s", pDevInfo->Label);
        return ulResult;
    });
}

ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        SKF_LOG(LOG_INF, "SKF_LockDev ulTimeOut=%d.", ulTimeOut);
        // Unlike the other device exports, the lock pair needs only a connected device and asks
        // the frame for no locks. LockDev and UnlockDev then act on the device's lock themselves.
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Connected, SKFLocks::None,
                              [&](CSKeyDevice& device) -> ULONG {
                                  return ConvertUsrvToSAR(device.LockDev(ulTimeOut));
                              });
    });
}

ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Connected, SKFLocks::None,
                              [&](CSKeyDevice& device) -> ULONG {
                                  const QXR usrv = device.UnlockDev();
                                  if (usrv == QXR_OK) return SAR_OK;
                                  return LoggedFailure(
                                      "Dev %s : UnlockDevSKF  failed. usrv = 0x%08x",
                                      device.GetDevName(), usrv);
                              });
    });
}

ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                          ULONG* pulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        if (!pbCommand || !pbData || !pulDataLen) return SAR_INVALIDPARAMERR;
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Connected, SKFLocks::Both,
                              [&](CSKeyDevice& device) -> ULONG {
                                  // A room below 2 cannot hold even the status word, so the
                                  // command is not sent.
                                  if (*pulDataLen < kStatusWordSize) return SAR_BUFFER_TOO_SMALL;
                                  // Two bytes are kept back for the status word. If *pulDataLen is
                                  // 258, the device may write at most 256 bytes of data.
                                  std::uint32_t length = *pulDataLen - kStatusWordSize;
                                  const QXR usrv = device.GetIDevice()->SendAPDU(
                                      pbCommand, ulCommandLen, pbData, &length, kTimeModeDefault);
                                  if (usrv == QXR_OK) {
                                      // On success the status word 90 00 goes right after the
                                      // data. With 10 data bytes, it fills bytes 10 and 11 and
                                      // *pulDataLen becomes 12.
                                      pbData[length] = 0x90;
                                      pbData[length + 1] = 0x00;
                                      *pulDataLen = length + kStatusWordSize;
                                      return SAR_OK;
                                  }
                                  // A status the card itself returned is not an error of the call.
                                  // Its high byte and then its low byte replace the response,
                                  // *pulDataLen becomes 2, and the export returns SAR_OK.
                                  if (IsCardStatus(usrv)) {
                                      pbData[0] = static_cast<BYTE>(usrv >> 8);
                                      pbData[1] = static_cast<BYTE>(usrv);
                                      *pulDataLen = kStatusWordSize;
                                      return SAR_OK;
                                  }
                                  return LoggedFailure("Dev %s : SendAPDU  failed. usrv = 0x%08x",
                                                       device.GetDevName(), usrv);
                              });
    });
}
