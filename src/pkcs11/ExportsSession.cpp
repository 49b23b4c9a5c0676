// The session exports.
#include "pkcs11/PKCSCall.h"

// Notify is cast to const void* so the callback address can go through LogValue alongside the data
// pointers. pApplication is logged and forwarded but never read here.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG,
                     "Enter C_OpenSession  slotID:0x%08x, flags:0x%08x, pApplication:0x%08x, "
                     "Notify:0x%08x, phSession:0x%08x",
                     LogValue(slotID), LogValue(flags), LogValue(pApplication),
                     LogValue(reinterpret_cast<const void*>(Notify)), LogValue(phSession));
        },
        [&](CPKCSImpl& impl) {
            return impl.OpenSession(slotID, flags, pApplication, Notify, phSession);
        },
        [&](int level, std::uint32_t usrv) {
            // The format pairs the phSession pointer from LogValue with the LogOut reading of it,
            // so the output address and the new session handle show in one line.
            PKCS_LOG(level, "Exit C_OpenSession(usrv=0x%08x)  phSession:0x%08x(0x%08x)", usrv,
                     LogValue(phSession), LogOut(phSession));
        });
}

// The handle is logged before the call because under PKCS#11 it no longer names a session once
// CloseSession succeeds.
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_CloseSession  hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.CloseSession(hSession); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_CloseSession(usrv=0x%08x)", usrv);
        });
}

// CloseAllSessions is keyed by slot rather than session, and the slot ID is logged in hex like the
// handles.
CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_CloseAllSessions  slotID:0x%08x", LogValue(slotID)); },
        [&](CPKCSImpl& impl) { return impl.CloseAllSessions(slotID); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_CloseAllSessions(usrv=0x%08x)", usrv);
        });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG, "Enter C_GetSessionInfo  hSession:0x%08x, pInfo:0x%08x",
                     LogValue(hSession), LogValue(pInfo));
        },
        [&](CPKCSImpl& impl) { return impl.GetSessionInfo(hSession, pInfo); },
        [&](int level, std::uint32_t usrv) {
            // shown starts zeroed and is filled from pInfo only when pInfo is non-null, so a null
            // pInfo logs four zeros instead of dereferencing null.
            CK_SESSION_INFO shown{};
            if (pInfo) shown = *pInfo;
            // The fields are copied before logging, so the exit line reflects what GetSessionInfo
            // left in the caller's structure.
            PKCS_LOG(level,
                     "Exit C_GetSessionInfo(usrv=0x%08x) pInfo->slotID:0x%08x, "
                     "pInfo->state:0x%08x, pInfo->flags:0x%08x, pInfo->ulDeviceError:0x%08x",
                     usrv, LogValue(shown.slotID), LogValue(shown.state), LogValue(shown.flags),
                     LogValue(shown.ulDeviceError));
        });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen) {
    return CallLibrary(
        {},
        [&] {
            // The saved state blob is not logged in either direction; only the session handle
            // appears.
            PKCS_LOG(LOG_DBG, "Enter C_GetOperationState  hSession:0x%08x", LogValue(hSession));
        },
        [&](CPKCSImpl& impl) {
            return impl.GetOperationState(hSession, pOperationState, pulOperationStateLen);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_GetOperationState(usrv=0x%08x)", usrv);
        });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG, "Enter C_SetOperationState  hSession:0x%08x", LogValue(hSession));
        },
        [&](CPKCSImpl& impl) {
            // hEncryptionKey and hAuthenticationKey reach SetOperationState without being logged.
            return impl.SetOperationState(hSession, pOperationState, ulOperationStateLen,
                                          hEncryptionKey, hAuthenticationKey);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_SetOperationState(usrv=0x%08x) ", usrv);
        });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
    return CallLibrary(
        {},
        [&] {
            // Only hSession and userType are logged. pPin and ulPinLen are left out, so the PIN
            // does not reach the log from this export.
            PKCS_LOG(LOG_DBG, "Enter C_Login  hSession:0x%08x, userType:0x%08x", LogValue(hSession),
                     LogValue(userType));
        },
        [&](CPKCSImpl& impl) { return impl.Login(hSession, userType, pPin, ulPinLen); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_Login(usrv=0x%08x) ", usrv);
        });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    // Logout takes just the session handle and logs only the result on exit.
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_Logout  hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.Logout(hSession); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_Logout(usrv=0x%08x)", usrv);
        });
}
