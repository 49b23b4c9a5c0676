// PIN records: the value is kept enciphered with triple DES in CBC mode under a key
// derived from the record's own key bytes (the key's serial number). Key bytes and key
// length stay in the clear, so records can be found and freed without the key.
#include <cstring>

#include "device/cache/CacheTable.h"
#include "platform/SecureMemory.h"
#include "softcrypto/KeyDerivation.h"
#include "softcrypto/SoftSymm.h"

namespace {

constexpr std::uint32_t kRecordKeyLength = 16;

// A serial number the derivation refuses (outside 8 to 32 bytes) leaves the key zero, as
// it does in every process, so such records still read back.
class CRecordKey {
public:
    explicit CRecordKey(const std::uint8_t* record) {
        DeriveKeyFromSeed(record, record[kCacheKeyLengthOffset], nullptr, 0,
                          KDF_SELECTOR_DEVICE_KEY, m_key, kRecordKeyLength, KDF_MODE_SM3_SM4);
    }
    ~CRecordKey() { SecureZeroMemory(m_key, sizeof(m_key)); }
    CRecordKey(const CRecordKey&) = delete;
    CRecordKey& operator=(const CRecordKey&) = delete;

    const std::uint8_t* Data() const { return m_key; }

private:
    std::uint8_t m_key[kRecordKeyLength] = {};
};

}  // namespace

bool CCachePIN::_Field(std::uint32_t fieldId, FieldSpan* span) const {
    switch (fieldId) {
        case QX_CACHE_INFO_PIN:
            *span = {0, kCachedPINSize};
            return true;
        case QX_CACHE_INFO_PIN_VERIFIED:
            *span = {kCachedPINSize, 1};
            return true;
        default:
            return false;
    }
}

QXR CCachePIN::_LoadValue(const std::uint8_t* record, std::uint8_t* value) {
    CRecordKey key(record);
    std::uint8_t iv[8] = {};
    return SoftSymmDecrypt(STD_ALG_3DES, key.Data(), kRecordKeyLength, record + kCacheValueOffset,
                           kCacheValueSize, value, iv);
}

QXR CCachePIN::_StoreValue(std::uint8_t* record, const std::uint8_t* value) {
    CRecordKey key(record);
    std::uint8_t iv[8] = {};
    return SoftSymmEncrypt(STD_ALG_3DES, key.Data(), kRecordKeyLength, value, kCacheValueSize,
                           record + kCacheValueOffset, iv);
}
