// What a secret key of each key type may be: its algorithm and the lengths of its value.
#pragma once

#include "softcrypto/AlgorithmId.h"
#include "token/objects/QXPkcs11Vendor.h"

// The longest value of a secret key (a generic secret).
inline constexpr CK_ULONG kMaxSecretKeyLength = 256;

// The algorithm of a key of the type and length in bytes; a generic secret has
// STD_ALG_NONE. AES chooses by the length (CKR_KEY_SIZE_RANGE for one of no AES key);
// RC2, RC4, RC5 and unknown types have none (CKR_MECHANISM_INVALID).
CK_RV SecretKeyAlgorithm(CK_KEY_TYPE keyType, CK_ULONG length, STDALGID* algId);
// Whether a value of that many bytes may be a key of the type.
bool IsSecretKeyLengthAllowed(CK_KEY_TYPE keyType, CK_ULONG length);
