// PKCS#11 types at the Linux x86-64 ABI, from p11-kit's standard header, and this
// system's vendor-defined attribute, key-type and mechanism values.
#pragma once

// The exported C_* functions are declared here: they keep default visibility whichever
// header includes the standard one first.
#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

#include <bit>
#include <cstddef>

static_assert(sizeof(CK_ULONG) == 8, "CK_ULONG is unsigned long on Linux x86-64");
static_assert(sizeof(CK_ATTRIBUTE) == 24 && alignof(CK_ATTRIBUTE) == 8);
static_assert(offsetof(CK_ATTRIBUTE, type) == 0 && offsetof(CK_ATTRIBUTE, pValue) == 8 &&
              offsetof(CK_ATTRIBUTE, ulValueLen) == 16);
// Shorter integer values are widened by zero-filling the rest of a CK_ULONG.
static_assert(std::endian::native == std::endian::little);

// The card file that holds an object (2 bytes, host order; 0 while it is not on the card).
inline constexpr CK_ATTRIBUTE_TYPE CKA_QXFID = CKA_VENDOR_DEFINED | 0x01;
// The card's algorithm byte of a key (1 byte).
inline constexpr CK_ATTRIBUTE_TYPE CKA_QXALGID = CKA_VENDOR_DEFINED | 0x02;

inline constexpr CK_KEY_TYPE CKK_SSF33 = CKK_VENDOR_DEFINED | 0x01;
inline constexpr CK_KEY_TYPE CKK_SM1 = CKK_VENDOR_DEFINED | 0x06;
inline constexpr CK_KEY_TYPE CKK_SM4 = CKK_VENDOR_DEFINED | 0x11;
inline constexpr CK_KEY_TYPE CKK_SM2 = CKK_VENDOR_DEFINED | 0x201;

// Callers may name an SSF33 key by the SKF algorithm identifiers of its ECB (0x201) and
// CBC (0x202) modes; every other key type stands for itself.
constexpr CK_KEY_TYPE CanonicalKeyType(CK_KEY_TYPE keyType) {
    return keyType == 0x201 || keyType == 0x202 ? CKK_SSF33 : keyType;
}

// Mechanisms of the key's own algorithms.
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_KEY_GEN = 0x80000001;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_ECB = 0x80000002;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_CBC = 0x80000003;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_CBC_PAD = 0x80000004;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_ECB_PAD = 0x80000005;

inline constexpr CK_MECHANISM_TYPE CKM_SM1_KEY_GEN = 0x80000006;
inline constexpr CK_MECHANISM_TYPE CKM_SM1_ECB = 0x80000007;
inline constexpr CK_MECHANISM_TYPE CKM_SM1_ECB_PAD = 0x80000008;
inline constexpr CK_MECHANISM_TYPE CKM_SM1_CBC = 0x80000009;
inline constexpr CK_MECHANISM_TYPE CKM_SM1_CBC_PAD = 0x8000000A;

inline constexpr CK_MECHANISM_TYPE CKM_SM4_KEY_GEN = 0x80000011;
inline constexpr CK_MECHANISM_TYPE CKM_SM4_ECB = 0x80000012;
inline constexpr CK_MECHANISM_TYPE CKM_SM4_ECB_PAD = 0x80000013;
inline constexpr CK_MECHANISM_TYPE CKM_SM4_CBC = 0x80000014;
inline constexpr CK_MECHANISM_TYPE CKM_SM4_CBC_PAD = 0x80000015;
inline constexpr CK_MECHANISM_TYPE CKM_SM4_OFB = 0x80000016;

// SM2 encryption with a CKK_SM2 public key, and the generation of SM2 key pairs.
inline constexpr CK_MECHANISM_TYPE CKM_SM2_ENCRYPT = 0x80000401;
inline constexpr CK_MECHANISM_TYPE CKM_SM2_KEY_PAIR_GEN = 0x80000402;

inline constexpr CK_MECHANISM_TYPE CKM_SM3 = 0x80000301;
inline constexpr CK_MECHANISM_TYPE CKM_SM3_HMAC = 0x80000302;
inline constexpr CK_MECHANISM_TYPE CKM_SM3_HMAC_GENERAL = 0x80000303;
