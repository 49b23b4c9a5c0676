// The exports of the key storage provider shell, in CNG's form: the provider name is
// UTF-16 text, results are 32-bit statuses.
#pragma once

#include <cstdint>

#include "platform/CngConfig.h"

// The key storage functions as the implementation library defines them; the shell only
// passes the table on.
struct NCRYPT_KEY_STORAGE_FUNCTION_TABLE;

using HRESULT = std::int32_t;

#pragma GCC visibility push(default)
extern "C" {

// The implementation's answer and table, or ERROR_CALL_NOT_IMPLEMENTED (the table left
// alone) when no implementation was loaded.
NTSTATUS GetKeyStorageInterface(const char16_t* pszProviderName,
                                NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
                                std::uint32_t dwFlags);
// The status of the registration's last step, or ERROR_INVALID_NAME when the shell does
// not know its own file name.
HRESULT DllRegisterServer();
// The status of the unregistration's last step.
HRESULT DllUnregisterServer();
}
#pragma GCC visibility pop

// The implementation library's export of the same name.
using GetKeyStorageInterfaceFn = decltype(&GetKeyStorageInterface);
