/*
 * Turns outside inputs into keys shared with the card: a hash of PIN text, a device key derived
 * from the seed that GetDerivationSeed returns, and auxiliary keys read from the machine's
 * registry. The three functions share no state. Each writes into a caller's buffer, and the
 * intermediate secrets are kept in CSecretBytes holders.
 */
#include "device/DeviceKeys.h"

#include <algorithm>

#include "platform/Registry.h"
#include "softcrypto/SoftCrypto.h"

QXR MakePINKey(const char* pin, std::uint32_t length, CCardKey* key) {
    if (!pin || !key) return QXR_INVALID_PARAM;
    ISoftHash* engine = nullptr;
    QXR status = CreateISoftHash(STD_ALG_SHA1, &engine);
    if (status != QXR_OK) return status;
    SoftHashPtr hash(engine);
    CSecretBytes<20> digest;
    hash->Update(reinterpret_cast<const std::uint8_t*>(pin), length);
    hash->Final(digest.Data());
    // Only kCardKeyLength bytes of the 20-byte digest are copied, and the holder of the full
    // digest goes out of scope here.
    std::copy_n(digest.Data(), kCardKeyLength, key->Data());
    return QXR_OK;
}

QXR DeriveDeviceKey(DeviceKeyPurpose purpose, std::uint8_t* key, std::uint32_t length) {
    // Lengths from 8 up to kCardKeyLength (16) are accepted, so a shorter key can be asked for
    // without a second derivation path.
    if (!key || length < 8 || length > kCardKeyLength) return QXR_INVALID_PARAM;
    CSecretBytes<KDF_SEED_LENGTH> seed;
    QXR status = GetDerivationSeed(seed.Data());
    if (status != QXR_OK) return status;
    // No extra context is passed (nullptr, 0), so the purpose selector alone tells the three
    // device keys apart.
    return DeriveKeyFromSeed(seed.Data(), seed.Size(), nullptr, 0, purpose, key, length,
                             KDF_MODE_SM3_SM4);
}

QXR GetApplicationKeys(CApplicationKeys* keys) {
    if (!keys) return QXR_INVALID_PARAM;
    // The keys are zeroed first, so the not-found return and every error return leave zeros rather
    // than stale bytes.
    std::fill_n(keys->Data(), keys->Size(), 0);
    CRegKey registryKey;
    long status = CRegKey::Open(RegHive::LocalMachine, KDF_SEED_REGISTRY_KEY, &registryKey);
    RegValue value;
    if (status == ERROR_SUCCESS)
        status = registryKey.QueryValue(kApplicationKeysRegistryValue, &value);
    // ERROR_FILE_NOT_FOUND may come from opening the key or from querying the value; either way it
    // counts as "not set" and is not an error.
    if (status == ERROR_FILE_NOT_FOUND) return QXR_OK;
    if (status != ERROR_SUCCESS) return QXR_FAILED;
    const bool valid = value.type == REG_BINARY && value.data.size() == keys->Size();
    if (valid) std::copy(value.data.begin(), value.data.end(), keys->Data());
    // The registry copy is wiped whether or not it was accepted.
    SecureZeroMemory(value.data.data(), value.data.size());
    return valid ? QXR_OK : QXR_INVALID_DATA;
}
