// The object exports.
#include "pkcs11/PKCSCall.h"

// Entry logs pTemplate by address only; these exports never print the attributes themselves.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG,
                     "Enter C_CreateObject  hSession:0x%08x,  pTemplate:0x%08x, ulCount:0x%08x, "
                     "phObject:0x%08x",
                     LogValue(hSession), LogValue(pTemplate), LogValue(ulCount),
                     LogValue(phObject));
        },
        [&](CPKCSImpl& impl) { return impl.CreateObject(hSession, pTemplate, ulCount, phObject); },
        [&](int level, std::uint32_t usrv) {
            // The new handle is read via LogOut after CreateObject returns, so it reflects what
            // the implementation wrote into phObject.
            PKCS_LOG(level, "Exit C_CreateObject(usrv=0x%08x)  phObject:0x%08x", usrv,
                     LogOut(phObject));
        });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
    return CallLibrary(
        {},
        [&] {
            // Both the source handle and the output pointer are logged on entry, letting a trace
            // pair the original object with phNewObject at exit.
            PKCS_LOG(LOG_DBG,
                     "Enter C_CopyObject  hSession:0x%08x,  hObject:0x%08x, pTemplate:0x%08x, "
                     "ulCount:0x%08x, phNewObject:0x%08x",
                     LogValue(hSession), LogValue(hObject), LogValue(pTemplate), LogValue(ulCount),
                     LogValue(phNewObject));
        },
        [&](CPKCSImpl& impl) {
            return impl.CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_CopyObject(usrv=0x%08x) phNewObject:0x%08x", usrv,
                     LogOut(phNewObject));
        });
}

// Destroy takes no output, so the exit log has only the result value.
CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG, "Enter C_DestroyObject  hSession:0x%08x,  hObject:0x%08x",
                     LogValue(hSession), LogValue(hObject));
        },
        [&](CPKCSImpl& impl) { return impl.DestroyObject(hSession, hObject); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_DestroyObject(usrv=0x%08x)", usrv);
        });
}

// pulSize is shown only as a pointer on entry, and the exit log does not read the size back.
CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG,
                     "Enter C_GetObjectSize  hSession:0x%08x,  hObject:0x%08x, pulSize:0x%08x",
                     LogValue(hSession), LogValue(hObject), LogValue(pulSize));
        },
        [&](CPKCSImpl& impl) { return impl.GetObjectSize(hSession, hObject, pulSize); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_GetObjectSize(usrv=0x%08x)", usrv);
        });
}

// The template holds both the attribute types asked for and the buffers they are returned in. Only
// the session and object handles are logged, so attribute values never reach the log.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG, "Enter C_GetAttributeValue  hSession:0x%08x,  hObject:0x%08x",
                     LogValue(hSession), LogValue(hObject));
        },
        [&](CPKCSImpl& impl) {
            return impl.GetAttributeValue(hSession, hObject, pTemplate, ulCount);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_GetAttributeValue(usrv=0x%08x)", usrv);
        });
}

// Setting attributes mirrors the get path: the same two handles are logged and the template is
// forwarded unchanged to SetAttributeValue.
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return CallLibrary(
        {},
        [&] {
            PKCS_LOG(LOG_DBG, "Enter C_SetAttributeValue  hSession:0x%08x,  hObject:0x%08x",
                     LogValue(hSession), LogValue(hObject));
        },
        [&](CPKCSImpl& impl) {
            return impl.SetAttributeValue(hSession, hObject, pTemplate, ulCount);
        },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_SetAttributeValue(usrv=0x%08x)", usrv);
        });
}

// The find exports form one sequence per session: FindObjectsInit, then FindObjects any number of
// times, then FindObjectsFinal. These wrappers forward each call and keep no search state of their
// own.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return CallLibrary(
        {},
        [&] {
            // Counts go through LogCount and print with %d in decimal, unlike handles, which print
            // in hex.
            PKCS_LOG(LOG_DBG, "Enter C_FindObjectsInit  hSession:0x%08x, ulCount:%d",
                     LogValue(hSession), LogCount(ulCount));
        },
        [&](CPKCSImpl& impl) { return impl.FindObjectsInit(hSession, pTemplate, ulCount); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_FindObjectsInit(usrv=0x%08x)", usrv);
        });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return CallLibrary(
        {},
        [&] {
            // ulMaxObjectCount is the capacity of phObject; the array itself is not logged.
            PKCS_LOG(LOG_DBG, "Enter C_FindObjects  hSession:0x%08x, ulMaxObjectCount:%d",
                     LogValue(hSession), LogCount(ulMaxObjectCount));
        },
        [&](CPKCSImpl& impl) {
            return impl.FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
        },
        [&](int level, std::uint32_t usrv) {
            // LogOutCount reads the number of handles actually written, so a value of 0 at exit
            // means this batch found nothing.
            PKCS_LOG(level, "Exit C_FindObjects(usrv=0x%08x) *pulObjectCount:%d", usrv,
                     LogOutCount(pulObjectCount));
        });
}

// FindObjectsFinal ends the search started by FindObjectsInit on the same session.
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return CallLibrary(
        {},
        [&] { PKCS_LOG(LOG_DBG, "Enter C_FindObjectsFinal  hSession:0x%08x", LogValue(hSession)); },
        [&](CPKCSImpl& impl) { return impl.FindObjectsFinal(hSession); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit C_FindObjectsFinal(usrv=0x%08x)", usrv);
        });
}
