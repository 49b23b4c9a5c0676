/*
 * Reads the key-derivation seed from a machine registry value and falls back to a built-in seed
 * when the key or value is absent. A stored value is accepted only if it is exactly
 * KDF_SEED_LENGTH decimal digits.
 */
#include "softcrypto/DerivationSeed.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Registry.h"
#include "platform/SecureMemory.h"

namespace {

constexpr char kBuiltInSeed[KDF_SEED_LENGTH + 1] = "5633829566157676";

bool IsSeedText(const std::string& text) {
    return text.size() == KDF_SEED_LENGTH &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

QXR GetDerivationSeed(std::uint8_t seed[KDF_SEED_LENGTH]) {
    if (!seed) return QXR_INVALID_PARAM;
    CRegKey key;
    long status = CRegKey::Open(RegHive::LocalMachine, KDF_SEED_REGISTRY_KEY, &key);
    RegValue value;
    if (status == ERROR_SUCCESS) status = key.QueryValue(KDF_SEED_REGISTRY_VALUE, &value);
    // A not-found result from either the open or the query selects the built-in seed, while any
    // other failure is an error.
    if (status == ERROR_FILE_NOT_FOUND) {
        std::memcpy(seed, kBuiltInSeed, KDF_SEED_LENGTH);
        return QXR_OK;
    }
    if (status != ERROR_SUCCESS) return QXR_FAILED;

    std::string text;
    const bool valid = value.AsString(&text) && IsSeedText(text);
    if (valid) std::memcpy(seed, text.data(), KDF_SEED_LENGTH);
    // Both copies of the read text are zeroed, whether the value was valid or not.
    SecureZeroMemory(text.data(), text.size());
    SecureZeroMemory(value.data.data(), value.data.size());
    return valid ? QXR_OK : QXR_INVALID_DATA;
}
