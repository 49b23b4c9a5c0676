/*
 * Maps a PKCS#11 secret key type to the library's algorithm and checks whether a value length
 * suits the type. The two checks are separate, so a length may pass one and fail the other.
 */
#include "token/objects/SecretKeyRules.h"

#include "token/keys/KeyValue.h"

// Only AES looks at the length; every other type gives its algorithm for any length passed. For
// example, AES with 20 bytes fails here with CKR_KEY_SIZE_RANGE, although IsSecretKeyLengthAllowed
// accepts anything from 16 to 32.
CK_RV SecretKeyAlgorithm(CK_KEY_TYPE keyType, CK_ULONG length, STDALGID* algId) {
    switch (keyType) {
        case CKK_GENERIC_SECRET:
            *algId = STD_ALG_NONE;
            return CKR_OK;
        case CKK_DES:
            *algId = STD_ALG_DES;
            return CKR_OK;
        case CKK_DES3:
            *algId = STD_ALG_3DES;
            return CKR_OK;
        case CKK_AES:
            if (length == 16)
                *algId = STD_ALG_AES_128;
            else if (length == 24)
                *algId = STD_ALG_AES_192;
            else if (length == 32)
                *algId = STD_ALG_AES_256;
            else
                return CKR_KEY_SIZE_RANGE;
            return CKR_OK;
        case CKK_SSF33:
            *algId = STD_ALG_SSF33;
            return CKR_OK;
        case CKK_SM1:
            *algId = STD_ALG_SM1;
            return CKR_OK;
        case CKK_SM4:
            *algId = STD_ALG_SM4;
            return CKR_OK;
        default:
            return CKR_MECHANISM_INVALID;
    }
}

// Lengths are in bytes: DES takes 8, triple DES only 24, and SSF33, SM1 and SM4 take 16. RC5 takes
// any length up to 255, including 0.
bool IsSecretKeyLengthAllowed(CK_KEY_TYPE keyType, CK_ULONG length) {
    switch (keyType) {
        case CKK_GENERIC_SECRET:
        case CKK_RC4:
            return length >= 1 && length <= kMaxSecretKeyLength;
        case CKK_RC2:
            return length >= 1 && length <= 128;
        case CKK_RC5:
            return length <= 255;
        case CKK_DES:
            return length == 8;
        case CKK_DES3:
            return length == 24;
        case CKK_AES:
            return length >= 16 && length <= 32;
        case CKK_SSF33:
        case CKK_SM1:
        case CKK_SM4:
            return length == 16;
        default:
            return false;
    }
}
