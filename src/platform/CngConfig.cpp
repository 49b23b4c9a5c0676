/*
 * Keeps a registry-backed configuration of cryptographic providers under the local-machine hive,
 * driven by the BCrypt registration calls. A provider is one key under CNG_PROVIDERS_KEY with
 * optional aliases and a UM and a KM image subkey. Each image subkey holds an image value and one
 * subkey per interface with its flags and function names. A context lists, per interface, its
 * functions in a Functions multi-string and, under a subkey per function, its providers in a
 * Providers multi-string, kept in order and free of case-insensitive duplicates. Inputs are
 * checked before any key is touched, and registry errors come back as NTSTATUS through StatusOf.
 */
#include "platform/CngConfig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"
#include "platform/RegistryHive.h"

namespace {

constexpr char kDefaultContext[] = "Default";
constexpr char kFunctionsValue[] = "Functions";
constexpr char kProvidersValue[] = "Providers";

NTSTATUS StatusOf(long error) {
    // Registry errors without a listed counterpart, such as ERROR_INVALID_DATA from a malformed
    // list, become STATUS_UNSUCCESSFUL.
    switch (error) {
        case ERROR_SUCCESS:
            return STATUS_SUCCESS;
        case ERROR_FILE_NOT_FOUND:
            return STATUS_NOT_FOUND;
        case ERROR_ACCESS_DENIED:
            return STATUS_ACCESS_DENIED;
        case ERROR_INVALID_PARAMETER:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// A name that can stand as one registry key name and one item of a multi-string.
bool IsName(const char* name) { return name && *name && !std::strchr(name, '\\'); }

bool AreNames(std::uint32_t count, const char* const* names) {
    // A count of 0 passes even with a null array, as all_of over an empty range is true.
    if (count > 0 && !names) return false;
    return std::all_of(names, names + count, IsName);
}

bool IsImage(const CRYPT_IMAGE_REG* image) {
    // A null image is valid because both images of a provider are optional.
    if (!image) return true;
    // Each interface pointer and its function names are checked here, since WriteImage
    // dereferences them without checking.
    if (!image->pszImage || (image->cInterfaces > 0 && !image->rgpInterfaces)) return false;
    return std::all_of(image->rgpInterfaces, image->rgpInterfaces + image->cInterfaces,
                       [](const CRYPT_INTERFACE_REG* item) {
                           return item && AreNames(item->cFunctions, item->rgpszFunctions);
                       });
}

std::string InterfaceKeyName(std::uint32_t interfaceId) {
    char name[9];
    // Eight upper-case hex digits and the NUL fill the nine bytes, so interface 3 becomes
    // "00000003".
    std::snprintf(name, sizeof name, "%08X", interfaceId);
    return name;
}

std::string ContextInterfaceKey(const char* context, std::uint32_t interfaceId) {
    // A null context means the default one: no context and interface 3 give
    // CNG_CONFIGURATION_ROOT\Configuration\Local\Default\00000003.
    return std::string(CNG_CONFIGURATION_ROOT) + "\\Configuration\\Local\\" +
           (context ? context : kDefaultContext) + "\\" + InterfaceKeyName(interfaceId);
}

bool IsContextFunction(std::uint32_t table, const char* context, const char* function) {
    // Only the CRYPT_LOCAL table is accepted, and the context, when given, and the function must
    // each be a single key name.
    return table == CRYPT_LOCAL && (!context || IsName(context)) && IsName(function);
}

// Both sides go through RegFoldCase, so "Foo" and "FOO" are the same name.
bool SameName(std::string_view a, std::string_view b) { return RegFoldCase(a) == RegFoldCase(b); }

std::vector<std::string> Names(std::uint32_t count, const char* const* names) {
    // A zero count never forms a range from the pointer, which may then be null.
    return count ? std::vector<std::string>(names, names + count) : std::vector<std::string>();
}

// The ordered list in a multi-string value; a missing value is an empty list.
long ReadList(const CRegKey& key, const char* valueName, std::vector<std::string>* items) {
    RegValue value;
    const long status = key.QueryValue(valueName, &value);
    items->clear();
    // A missing value is an empty list, so the first insert into a fresh key starts one.
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    // A value of another type is ERROR_INVALID_DATA.
    return value.AsMultiString(items) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

long OpenOrCreate(const std::string& path, CRegKey* key) {
    const long status = CRegKey::Open(RegHive::LocalMachine, path, key);
    // Only a missing key is created; any other open failure is returned as it is.
    if (status != ERROR_FILE_NOT_FOUND) return status;
    return CRegKey::Create(RegHive::LocalMachine, path, key);
}

// Puts name into the list at position, unless it is listed already.
NTSTATUS InsertIntoList(const std::string& path, const char* valueName, const char* name,
                        std::uint32_t position) {
    CRegKey key;
    std::vector<std::string> items;
    long status = OpenOrCreate(path, &key);
    if (status == ERROR_SUCCESS) status = ReadList(key, valueName, &items);
    if (status != ERROR_SUCCESS) return StatusOf(status);
    // A name already listed, in any case, leaves the list and its order unchanged and counts as
    // success.
    if (std::ranges::any_of(items, [&](const std::string& item) { return SameName(item, name); }))
        return STATUS_SUCCESS;
    // The position is clamped to the list's end: in [A, B], position 0 puts the name first and
    // position 5 appends it as third.
    items.insert(items.begin() + std::min<std::size_t>(position, items.size()), name);
    return StatusOf(key.SetValue(valueName, RegValue::MultiString(items)));
}

long WriteImage(const std::string& providerKey, const char* mode, const CRYPT_IMAGE_REG& image) {
    const std::string imageKey = providerKey + "\\" + mode;
    CRegKey key;
    long status = CRegKey::Create(RegHive::LocalMachine, imageKey, &key);
    if (status == ERROR_SUCCESS) status = key.SetValue("Image", RegValue::String(image.pszImage));
    // The first failing step ends the loop, and its status is the answer.
    for (std::uint32_t i = 0; status == ERROR_SUCCESS && i < image.cInterfaces; ++i) {
        const CRYPT_INTERFACE_REG& item = *image.rgpInterfaces[i];
        CRegKey interfaceKey;
        status =
            CRegKey::Create(RegHive::LocalMachine,
                            imageKey + "\\" + InterfaceKeyName(item.dwInterface), &interfaceKey);
        if (status == ERROR_SUCCESS)
            status = interfaceKey.SetValue("Flags", RegValue::Dword(item.dwFlags));
        if (status == ERROR_SUCCESS) {
            status = interfaceKey.SetValue(
                kFunctionsValue,
                RegValue::MultiString(Names(item.cFunctions, item.rgpszFunctions)));
        }
    }
    return status;
}

// Removes the provider's key; ERROR_FILE_NOT_FOUND when there is none.
long DeleteProviderKey(const char* provider) {
    CRegKey providers;
    const long status = CRegKey::Open(RegHive::LocalMachine, CNG_PROVIDERS_KEY, &providers);
    // Without the providers root, the Open status is the answer.
    return status == ERROR_SUCCESS ? providers.DeleteSubKeyTree(provider) : status;
}

}  // namespace

NTSTATUS BCryptRegisterProvider(const char* pszProvider, std::uint32_t /*dwFlags*/,
                                const CRYPT_PROVIDER_REG* pReg) {
    // The whole registration is checked before anything is removed, so a bad argument leaves any
    // earlier registration in place.
    if (!IsName(pszProvider) || !pReg || !AreNames(pReg->cAliases, pReg->rgpszAliases) ||
        !IsImage(pReg->pUM) || !IsImage(pReg->pKM)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Deleting first makes registration a replacement, so the aliases or images of an earlier
    // registration do not survive; a provider not yet present is no error.
    long status = DeleteProviderKey(pszProvider);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return StatusOf(status);

    const std::string providerKey = std::string(CNG_PROVIDERS_KEY) + "\\" + pszProvider;
    CRegKey key;
    status = CRegKey::Create(RegHive::LocalMachine, providerKey, &key);
    if (status == ERROR_SUCCESS && pReg->cAliases > 0) {
        status = key.SetValue("Aliases",
                              RegValue::MultiString(Names(pReg->cAliases, pReg->rgpszAliases)));
    }
    if (status == ERROR_SUCCESS && pReg->pUM) status = WriteImage(providerKey, "UM", *pReg->pUM);
    if (status == ERROR_SUCCESS && pReg->pKM) status = WriteImage(providerKey, "KM", *pReg->pKM);
    return StatusOf(status);
}

NTSTATUS BCryptUnregisterProvider(const char* pszProvider) {
    if (!IsName(pszProvider)) return STATUS_INVALID_PARAMETER;
    // An unknown provider comes back as STATUS_NOT_FOUND when the delete reports
    // ERROR_FILE_NOT_FOUND.
    return StatusOf(DeleteProviderKey(pszProvider));
}

NTSTATUS BCryptAddContextFunction(std::uint32_t dwTable, const char* pszContext,
                                  std::uint32_t dwInterface, const char* pszFunction,
                                  std::uint32_t dwPosition) {
    if (!IsContextFunction(dwTable, pszContext, pszFunction)) return STATUS_INVALID_PARAMETER;
    // Adding a function that is already listed succeeds and keeps its place.
    return InsertIntoList(ContextInterfaceKey(pszContext, dwInterface), kFunctionsValue,
                          pszFunction, dwPosition);
}

NTSTATUS BCryptAddContextFunctionProvider(std::uint32_t dwTable, const char* pszContext,
                                          std::uint32_t dwInterface, const char* pszFunction,
                                          const char* pszProvider, std::uint32_t dwPosition) {
    if (!IsContextFunction(dwTable, pszContext, pszFunction) || !IsName(pszProvider))
        return STATUS_INVALID_PARAMETER;
    const std::string interfaceKey = ContextInterfaceKey(pszContext, dwInterface);
    // The function is listed for the interface before its provider list is touched; if it is
    // already listed, its position stays.
    const NTSTATUS status =
        InsertIntoList(interfaceKey, kFunctionsValue, pszFunction, CRYPT_PRIORITY_BOTTOM);
    if (status != STATUS_SUCCESS) return status;
    return InsertIntoList(interfaceKey + "\\" + pszFunction, kProvidersValue, pszProvider,
                          dwPosition);
}

NTSTATUS BCryptRemoveContextFunctionProvider(std::uint32_t dwTable, const char* pszContext,
                                             std::uint32_t dwInterface, const char* pszFunction,
                                             const char* pszProvider) {
    if (!IsContextFunction(dwTable, pszContext, pszFunction) || !IsName(pszProvider))
        return STATUS_INVALID_PARAMETER;
    CRegKey key;
    std::vector<std::string> providers;
    // This opens rather than creates, so a function key that does not exist answers
    // STATUS_NOT_FOUND.
    long status =
        CRegKey::Open(RegHive::LocalMachine,
                      ContextInterfaceKey(pszContext, dwInterface) + "\\" + pszFunction, &key);
    if (status == ERROR_SUCCESS) status = ReadList(key, kProvidersValue, &providers);
    if (status != ERROR_SUCCESS) return StatusOf(status);
    // erase_if gives the number removed, and zero means the provider was not listed.
    if (!std::erase_if(providers,
                       [&](const std::string& item) { return SameName(item, pszProvider); }))
        return STATUS_NOT_FOUND;
    // The remaining list is written back even when empty, and the function stays in the
    // interface's Functions list.
    return StatusOf(key.SetValue(kProvidersValue, RegValue::MultiString(providers)));
}

NTSTATUS BCryptEnumRegisteredProviders(std::uint32_t* pcbBuffer, CRYPT_PROVIDERS** ppBuffer) {
    // *ppBuffer must be null on entry; the result is a new block that the caller frees with
    // BCryptFreeBuffer.
    if (!pcbBuffer || !ppBuffer || *ppBuffer) return STATUS_INVALID_PARAMETER;
    std::vector<std::string> names;
    CRegKey key;
    long status = CRegKey::Open(RegHive::LocalMachine, CNG_PROVIDERS_KEY, &key);
    if (status == ERROR_SUCCESS) status = key.EnumSubKeys(&names);
    // A missing providers key is no error, and the answer is then a block with zero providers.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return StatusOf(status);

    // One block: the header, the name pointers, then the names.
    static_assert(sizeof(CRYPT_PROVIDERS) % alignof(char*) == 0);
    // Names "A" and "BC" take the header, two pointers and 2 + 3 bytes of text with their NULs.
    std::size_t size = sizeof(CRYPT_PROVIDERS) + names.size() * sizeof(char*);
    for (const std::string& name : names) size += name.size() + 1;
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (!block) return STATUS_NO_MEMORY;
    auto* providers = reinterpret_cast<CRYPT_PROVIDERS*>(block);
    providers->cProviders = static_cast<std::uint32_t>(names.size());
    providers->rgpszProviders = reinterpret_cast<char**>(block + sizeof(CRYPT_PROVIDERS));
    // The text starts right after the pointer array, and the static_assert keeps that array
    // aligned after the header.
    char* text = reinterpret_cast<char*>(providers->rgpszProviders + names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        providers->rgpszProviders[i] = text;
        std::memcpy(text, names[i].c_str(), names[i].size() + 1);
        text += names[i].size() + 1;
    }
    *pcbBuffer = static_cast<std::uint32_t>(size);
    *ppBuffer = providers;
    return STATUS_SUCCESS;
}

// Matches the malloc of BCryptEnumRegisteredProviders; freeing null does nothing.
void BCryptFreeBuffer(void* pvBuffer) { std::free(pvBuffer); }
