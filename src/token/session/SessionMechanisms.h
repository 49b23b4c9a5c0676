// What a session's cryptographic operations take from a mechanism: its hash, the key type
// and parameter it needs, the cipher mode and padding, and the length of its MAC.
#pragma once

#include <cstdint>

#include "softcrypto/AlgorithmId.h"
#include "token/objects/QXPkcs11Vendor.h"

// Every initialisation's first check: a mechanism (CKR_ARGUMENTS_BAD) of a row of the
// mechanism table (CKR_MECHANISM_INVALID), listed or not.
CK_RV CheckMechanismGate(const CK_MECHANISM* mechanism);

// The hash of a digest, hash-and-sign or HMAC mechanism: MD5, SHA-256, SHA-512 or SM3 by
// name, SHA-1 for every other mechanism.
STDALGID MechanismHashAlgId(CK_MECHANISM_TYPE type);

// CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA512 and CKM_SM3: what DigestInit takes.
bool IsDigestMechanism(CK_MECHANISM_TYPE type);
// The RSA signatures over a DigestInfo of the data's hash.
bool IsHashAndSignMechanism(CK_MECHANISM_TYPE type);
bool IsHmacMechanism(CK_MECHANISM_TYPE type);

// The mechanism's parameter, read within its length, fits the mechanism and the key has
// the mechanism's key type. CKR_MECHANISM_INVALID for a mechanism that takes no key,
// CKR_MECHANISM_PARAM_INVALID, CKR_KEY_TYPE_INCONSISTENT.
CK_RV CheckMechanismForKey(const CK_MECHANISM& mechanism, CK_KEY_TYPE keyType);

// How a key ciphers for a mechanism: the mode (SYMM_MODE_*, 0 for RSA), the block padding
// (SYMM_PADDING_*) and the padding flag of the RSA one-shot operations (1: PKCS#1).
struct MechanismCipherMode {
    std::uint32_t dwMode;
    std::uint32_t dwPaddingType;
    std::uint32_t dwPaddingFlag;
};
// CKR_MECHANISM_INVALID for a mechanism that does not cipher.
CK_RV ConvertMechanismType(CK_MECHANISM_TYPE type, MechanismCipherMode* mode);

// The MAC length of an HMAC mechanism: the hash's for the fixed ones, the parameter's
// for the general-length ones (which CheckMechanismForKey has checked); 0 otherwise.
std::uint32_t MechanismMacLength(CK_MECHANISM_TYPE type, const std::uint8_t* parameter,
                                 CK_ULONG parameterLength);
