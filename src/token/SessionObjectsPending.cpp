// Session objects and the object search are built with their own work. Until then a
// session holds no objects, finds none and answers that these operations are not supported.
#include "token/Session.h"

CK_RV CSession::CreateObject(const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE* object) {
    if (object) *object = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::CopyObject(IObject*, const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE* copy) {
    if (copy) *copy = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::DestroyObject(IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG* count) {
    if (count) *count = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::FindObjectsFinal() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::GetAttributeValue(IObject*, CK_ATTRIBUTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::SetAttributeValue(IObject*, const CK_ATTRIBUTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::FindSessionObject(std::uint32_t, std::uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
