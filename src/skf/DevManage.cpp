// The device management exports: device events, listing, connecting and disconnecting keys,
// their presence, raw commands, device information, the caller-held device lock and the label.
#include "skf/SKFExportFrame.h"

// Neither event export takes the token manager lock: NotSupportedYet goes to RunSKFExport
// directly, and each export passes its own name through __func__.
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR, ULONG*, ULONG*) {
    return RunSKFExport(__func__, NotSupportedYet);
}

ULONG DEVAPI SKF_CancelWaitForDevEvent(void) { return RunSKFExport(__func__, NotSupportedYet); }

ULONG DEVAPI SKF_EnumDev(BOOL, LPSTR, ULONG*) {
    // The exports that name a device rather than hold a handle, SKF_ConnectDev and SKF_GetDevState
    // among them, run their work under UnderTokenMgrLock.
    return RunSKFExport(__func__, [](const char*) { return UnderTokenMgrLock(NotSupportedYet); });
}

ULONG DEVAPI SKF_ConnectDev(LPSTR, DEVHANDLE*) {
    return RunSKFExport(__func__, [](const char*) { return UnderTokenMgrLock(NotSupportedYet); });
}

ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
    // [&] lets the callback use hDev; its szExport argument goes on to OnDeviceHandle along with
    // the device state the handle must be in and the locks.
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Connected, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_GetDevState(LPSTR, ULONG*) {
    return RunSKFExport(__func__, [](const char*) { return UnderTokenMgrLock(NotSupportedYet); });
}

ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        // SetLabel and GetDevInfo require SKFDeviceNeed::Initialized, where disconnecting,
        // locking, unlocking and Transmit require only Connected.
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        // LockDev and UnlockDev ask OnDeviceHandle for SKFLocks::None, where the other handle
        // exports ask for SKFLocks::Both.
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Connected, SKFLocks::None,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Connected, SKFLocks::None,
                              NotSupportedYet);
    });
}

ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE*, ULONG, BYTE*, ULONG*) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Connected, SKFLocks::Both,
                              NotSupportedYet);
    });
}
