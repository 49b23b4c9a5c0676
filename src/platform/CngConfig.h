// The CNG configuration: registered providers and, per configuration context, interface and
// function, an ordered list of providers. It is kept in HKEY_LOCAL_MACHINE of the registry
// stand-in, where the listing of providers reads it:
//   Providers\<provider>           "Aliases" (REG_MULTI_SZ, only when there are aliases)
//   Providers\<provider>\UM and KM "Image" (REG_SZ), the image's interfaces below it
//   Providers\<provider>\UM\<interface as 8 hex digits>  "Flags" (REG_DWORD),
//                                                          "Functions" (REG_MULTI_SZ)
//   Configuration\Local\<context>\<interface>             "Functions" (REG_MULTI_SZ, in order)
//   Configuration\Local\<context>\<interface>\<function>  "Providers" (REG_MULTI_SZ, in order)
// under CNG_CONFIGURATION_ROOT. Names are UTF-8 and match without regard to case; none may
// be empty or hold a backslash. Results are NTSTATUS values, negative on failure; a hive
// that cannot be written (HKEY_LOCAL_MACHINE is root's) gives a negative one.
#pragma once

#include <cstdint>

using NTSTATUS = std::int32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);

// The configuration table: only the local one exists.
inline constexpr std::uint32_t CRYPT_LOCAL = 0x00000001;
// Positions in an ordered list; any other number is an index, past the end the bottom.
inline constexpr std::uint32_t CRYPT_PRIORITY_TOP = 0x00000000;
inline constexpr std::uint32_t CRYPT_PRIORITY_BOTTOM = 0xFFFFFFFF;

inline constexpr std::uint32_t NCRYPT_KEY_STORAGE_INTERFACE = 0x00010001;

inline constexpr char CNG_CONFIGURATION_ROOT[] = "SYSTEM\\CurrentControlSet\\Control\\Cryptography";
inline constexpr char CNG_PROVIDERS_KEY[] =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers";

struct CRYPT_INTERFACE_REG {
    std::uint32_t dwInterface;
    std::uint32_t dwFlags;
    std::uint32_t cFunctions;
    const char* const* rgpszFunctions;
};

struct CRYPT_IMAGE_REG {
    const char* pszImage;
    std::uint32_t cInterfaces;
    const CRYPT_INTERFACE_REG* const* rgpInterfaces;
};

// pUM and pKM: the user-mode and kernel-mode images, either may be null.
struct CRYPT_PROVIDER_REG {
    std::uint32_t cAliases;
    const char* const* rgpszAliases;
    const CRYPT_IMAGE_REG* pUM;
    const CRYPT_IMAGE_REG* pKM;
};

struct CRYPT_PROVIDERS {
    std::uint32_t cProviders;
    char** rgpszProviders;
};

// Registers the provider; a registration already there is replaced whole. No flags are
// defined.
NTSTATUS BCryptRegisterProvider(const char* pszProvider, std::uint32_t dwFlags,
                                const CRYPT_PROVIDER_REG* pReg);
// Removes the provider's registration (not its places in context lists); STATUS_NOT_FOUND
// when it is not registered.
NTSTATUS BCryptUnregisterProvider(const char* pszProvider);

// A null context is the default one ("Default"). Adding what is listed already answers
// STATUS_SUCCESS and changes nothing. A provider added for a function that the context
// lacks brings the function in, at the bottom.
NTSTATUS BCryptAddContextFunction(std::uint32_t dwTable, const char* pszContext,
                                  std::uint32_t dwInterface, const char* pszFunction,
                                  std::uint32_t dwPosition);
NTSTATUS BCryptAddContextFunctionProvider(std::uint32_t dwTable, const char* pszContext,
                                          std::uint32_t dwInterface, const char* pszFunction,
                                          const char* pszProvider, std::uint32_t dwPosition);
// STATUS_NOT_FOUND when the provider is not in the function's list.
NTSTATUS BCryptRemoveContextFunctionProvider(std::uint32_t dwTable, const char* pszContext,
                                             std::uint32_t dwInterface, const char* pszFunction,
                                             const char* pszProvider);

// The registered providers' names, in the registry's order, in one block that this function
// allocates (*ppBuffer must be null) and BCryptFreeBuffer frees; *pcbBuffer its size.
NTSTATUS BCryptEnumRegisteredProviders(std::uint32_t* pcbBuffer, CRYPT_PROVIDERS** ppBuffer);
void BCryptFreeBuffer(void* pvBuffer);
