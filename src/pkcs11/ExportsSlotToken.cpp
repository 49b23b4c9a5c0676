// The slot and token exports.
#include "pkcs11/PKCSCall.h"

// Each export here that passes an empty FrameRules runs under the token manager's lock and answers
// CKR_FUNCTION_FAILED when there is no library object. Its exit line shows the operation's own
// status, not the mapped CK_RV.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_GetSlotList  tokenPresent:%d", int{tokenPresent}); },
        [&](CPKCSImpl& impl) { return impl.GetSlotList(tokenPresent, pSlotList, pulCount); },
        [&](int level, std::uint32_t usrv) {
            // The exit line runs after the operation and the unlock, so it shows the count as the
            // operation left it.
            PKCS_LOG(level, "Exit C_GetSlotList(usrv = 0x%08x) *pulCount = %d", usrv,
                     LogOutCount(pulCount));
        });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_GetSlotInfo  slotID:0x%08x", LogValue(slotID)); },
        [&](CPKCSImpl& impl) { return impl.GetSlotInfo(slotID, pInfo); },
        [&](int level, std::uint32_t usrv) {
            // pInfo is tested before its flags are read, so a null pointer logs 0 instead of being
            // dereferenced.
            PKCS_LOG(level, "Exit C_GetSlotInfo(usrv=0x%08x) pInfo->flags:0x%08x", usrv,
                     pInfo ? LogValue(pInfo->flags) : 0);
        });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    // Without a library object this answers CKR_FUNCTION_NOT_SUPPORTED instead of the default
    // CKR_FUNCTION_FAILED. CallLibrary returns before the entry line in that case, so nothing is
    // logged.
    return CallLibrary(
        {.rvWithoutLibrary = CKR_FUNCTION_NOT_SUPPORTED},
        [&] { PKCS_LOG(LOG_DBG, "Enter C_GetTokenInfo  slotID:0x%08x", LogValue(slotID)); },
        [&](CPKCSImpl& impl) { return impl.GetTokenInfo(slotID, pInfo); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_GetTokenInfo(usrv=0x%08x)", usrv);
        });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pRserved) {
    // FrameKind::Unlocked makes CCallScope return at once: no lifetime share and no token manager
    // lock are taken. A blocking wait therefore does not hold other exports off while it lasts.
    return CallLibrary(
        {.kind = FrameKind::Unlocked},
        [&] {
            PKCS_LOG(LOG_DBG,
                     "Enter C_WaitForSlotEvent flags:0x%08x, pSlot:0x%08x, pRserved:0x%08x ",
                     LogValue(flags), LogValue(pSlot), LogValue(pRserved));
        },
        [&](CPKCSImpl& impl) { return impl.WaitForSlotEvent(flags, pSlot, pRserved); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_WaitForSlotEvent(usrv=0x%08x)", usrv);
        });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_GetMechanismList  slotID:0x%08x", LogValue(slotID)); },
        [&](CPKCSImpl& impl) { return impl.GetMechanismList(slotID, pMechanismList, pulCount); },
        [&](int level, std::uint32_t usrv) {
            // A status that maps to CKR_OK gives an exit line at LOG_DBG. One that maps to a value
            // outside ExitLogLevel's list, such as CKR_DEVICE_ERROR, gives LOG_ERR.
            PKCS_LOG(level, "Exit C_GetMechanismList(usrv=0x%08x)", usrv);
        });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_GetMechanismInfo slotID:0x%08x", LogValue(slotID)); },
        [&](CPKCSImpl& impl) { return impl.GetMechanismInfo(slotID, type, pInfo); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_GetMechanismInfo(usrv=0x%08x)", usrv);
        });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_UTF8CHAR_PTR pLabel) {
    // The entry line carries no argument, so neither the PIN nor the label reaches the log.
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_InitToken "); },
        [&](CPKCSImpl& impl) { return impl.InitToken(slotID, pPin, ulPinLen, pLabel); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_InitToken(usrv=0x%08x)", usrv);
        });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    // Only the session handle is logged; the PIN and its length are not.
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_InitPIN  hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.InitPIN(hSession, pPin, ulPinLen); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_InitPIN(usrv=0x%08x)", usrv);
        });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return CallLibrary(
        {}, [&] { PKCS_LOG(LOG_DBG, "Enter C_SetPIN   hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) {
            // A wrong old PIN whose status maps to CKR_PIN_INCORRECT gives an exit line at
            // LOG_INF, not LOG_ERR. That line shows the unmapped status as usrv.
            return impl.SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_SetPIN(usrv=0x%08x)", usrv);
        });
}
