// Key generation, wrapping and derivation in a session are built with their own work.
// Until then every one answers that it is not supported.
#include "token/Session.h"

CK_RV CSession::GenerateKey(const CK_MECHANISM*, const CK_ATTRIBUTE*, CK_ULONG,
                            CK_OBJECT_HANDLE* key) {
    if (key) *key = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::GenerateKeyPair(const CK_MECHANISM*, const CK_ATTRIBUTE*, CK_ULONG,
                                const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey) {
    if (publicKey) *publicKey = 0;
    if (privateKey) *privateKey = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::WrapKey(const CK_MECHANISM*, IObject*, IObject*, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::UnwrapKey(const CK_MECHANISM*, IObject*, const CK_BYTE*, CK_ULONG,
                          const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE* key) {
    if (key) *key = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::DeriveKey(const CK_MECHANISM*, IObject*, const CK_ATTRIBUTE*, CK_ULONG,
                          CK_OBJECT_HANDLE* key) {
    if (key) *key = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
}
