// A stand-in for the implementation library that the provider shell loads.
#include "ksp/FakeKeyStorage.h"
#include "ksp/KeyStorageProvider.h"

namespace {

FakeKeyStorageTable g_table;

}  // namespace

NTSTATUS GetKeyStorageInterface(const char16_t* pszProviderName,
                                NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
                                std::uint32_t dwFlags) {
    g_table = {pszProviderName, ppFunctionTable, dwFlags};
    *ppFunctionTable = reinterpret_cast<NCRYPT_KEY_STORAGE_FUNCTION_TABLE*>(&g_table);
    return kFakeKeyStorageStatus;
}
