// The PKCS#11 types and function declarations of the library: the standard header with
// the native Linux x86-64 layout (CK_ULONG and CK_FLAGS 64 bits wide, natural alignment).
// The exported C_* functions get default visibility from their declarations here.
#pragma once

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

#include <cstddef>

static_assert(sizeof(CK_ULONG) == 8 && sizeof(CK_FLAGS) == 8);
static_assert(sizeof(CK_INFO) == 88 && offsetof(CK_INFO, flags) == 40);
static_assert(sizeof(CK_SLOT_INFO) == 112);
static_assert(sizeof(CK_TOKEN_INFO) == 208);
static_assert(sizeof(CK_SESSION_INFO) == 32);
static_assert(sizeof(CK_MECHANISM_INFO) == 24);
static_assert(sizeof(CK_ATTRIBUTE) == 24);
static_assert(sizeof(CK_MECHANISM) == 24);
static_assert(sizeof(CK_FUNCTION_LIST) == 552 && offsetof(CK_FUNCTION_LIST, C_Initialize) == 8);
