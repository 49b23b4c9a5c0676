// Session functions. Not carried out yet: an initialised library answers
// CKR_FUNCTION_NOT_SUPPORTED.
#include "pkcs11/PKCSImpl.h"

QXR CPKCSImpl::OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::CloseSession(CK_SESSION_HANDLE) { return _NotSupported(); }

QXR CPKCSImpl::CloseAllSessions(CK_SLOT_ID) { return _NotSupported(); }

QXR CPKCSImpl::GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR) { return _NotSupported(); }

QXR CPKCSImpl::GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                 CK_OBJECT_HANDLE) {
    return _NotSupported();
}

QXR CPKCSImpl::Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return _NotSupported();
}

QXR CPKCSImpl::Logout(CK_SESSION_HANDLE) { return _NotSupported(); }
