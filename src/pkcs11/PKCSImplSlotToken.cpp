// Slot and token functions. Not carried out yet: an initialised library answers
// CKR_FUNCTION_NOT_SUPPORTED.
#include "pkcs11/PKCSImpl.h"

// Every argument goes unread, so neither pointer is checked or written, not even a null pulCount.
QXR CPKCSImpl::GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) { return _NotSupported(); }

QXR CPKCSImpl::GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR) { return _NotSupported(); }

QXR CPKCSImpl::GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR) { return _NotSupported(); }

QXR CPKCSImpl::WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return _NotSupported(); }

QXR CPKCSImpl::GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) {
    return _NotSupported();
}

QXR CPKCSImpl::GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) {
    return _NotSupported();
}

// The PIN and label pointers go unread, so nothing on the token is erased or changed.
QXR CPKCSImpl::InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return _NotSupported();
}

// The session handle is not looked up, so an unknown handle gets the same answer as an open one.
QXR CPKCSImpl::InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return _NotSupported(); }

QXR CPKCSImpl::SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return _NotSupported();
}
