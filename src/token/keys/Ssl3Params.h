// The mechanism parameters of the SSL 3.0 key derivations, laid out as every PKCS#11
// structure on Linux x86-64: natural alignment, CK_ULONG and pointers of eight bytes.
#pragma once

#include <cstddef>

#include "token/objects/QXPkcs11Vendor.h"

struct CK_SSL3_RANDOM_DATA {
    CK_BYTE_PTR pClientRandom;
    CK_ULONG ulClientRandomLen;
    CK_BYTE_PTR pServerRandom;
    CK_ULONG ulServerRandomLen;
};

struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS {
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_VERSION_PTR pVersion;
};

struct CK_SSL3_KEY_MAT_OUT {
    CK_OBJECT_HANDLE hClientMacSecret;
    CK_OBJECT_HANDLE hServerMacSecret;
    CK_OBJECT_HANDLE hClientKey;
    CK_OBJECT_HANDLE hServerKey;
    CK_BYTE_PTR pIVClient;
    CK_BYTE_PTR pIVServer;
};

struct CK_SSL3_KEY_MAT_PARAMS {
    CK_ULONG ulMacSizeInBits;
    CK_ULONG ulKeySizeInBits;
    CK_ULONG ulIVSizeInBits;
    CK_BBOOL bIsExport;
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_SSL3_KEY_MAT_OUT* pReturnedKeyMaterial;
};

static_assert(sizeof(CK_SSL3_RANDOM_DATA) == 32);
static_assert(sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS) == 40);
static_assert(sizeof(CK_SSL3_KEY_MAT_OUT) == 48);
static_assert(sizeof(CK_SSL3_KEY_MAT_PARAMS) == 72 &&
              offsetof(CK_SSL3_KEY_MAT_PARAMS, RandomInfo) == 32);
