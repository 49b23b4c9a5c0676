// A key that is only a value: a generic secret of 1 to 256 bytes, which HMACs and key
// derivations read out. It holds no engine and performs no cipher.
#pragma once

#include <cstdint>

#include "device/SecretBytes.h"
#include "token/keys/Key.h"

inline constexpr std::uint32_t kMaxKeyValueLength = 256;
// A value-only key has no algorithm of the card or of the software ciphers.
inline constexpr STDALGID STD_ALG_NONE = 0;

class CKeyValue final : public CKey {
public:
    CKeyValue() : CKey(nullptr, STD_ALG_NONE, kNoContainer, KEY_SPEC_NO_FILES) {}

    // A new key with a copy of the value.
    QXR Duplicate(IKey** key) override;
    // The value, whatever the blob type: 1 to kMaxKeyValueLength bytes, else
    // QXR_KEY_SIZE_RANGE.
    QXR Import(std::uint32_t blobType, const std::uint8_t* blob, std::uint32_t length,
               std::uint32_t flags) override;
    // The value; QXR_KEY_OPERATION_NOT_INITIALIZED before one was imported.
    QXR Export(std::uint32_t blobType, std::uint8_t* out, std::uint32_t* length) override;

private:
    CSecretBytes<kMaxKeyValueLength> m_value;
    std::uint32_t m_dwLength = 0;
};
