/*
 * Answers, from two constant tables, what a session needs to know about a mechanism before running
 * it. kKeyRules gives each mechanism that takes a key its key type and a rule for its parameter;
 * CheckMechanismForKey applies that rule, and IsHmacMechanism and MechanismMacLength read the same
 * rows. kCipherRows gives each ciphering mechanism the mode and padding that ConvertMechanismType
 * returns, and a switch picks the hash. A mechanism missing from a table gets an error, 0 or
 * false, never a default row. No state is kept, and both table lookups are linear scans of small
 * constant arrays.
 */
#include "token/session/SessionMechanisms.h"

#include <cstring>

#include "softcrypto/SoftHash.h"
#include "token/keys/ISymmBase.h"
#include "token/session/MechanismTable.h"

namespace {

// The parameter of the general-length MACs, which the standard header leaves out: the MAC
// length as a CK_ULONG.
using CK_MAC_GENERAL_PARAMS = CK_ULONG;

enum class ParameterRule {
    kEmpty,     // no parameter
    kExact,     // an IV of exactly the length
    kAtLeast,   // an IV of at least the length; longer ones are accepted as they always were
    kAny,       // not read at all (ECB mechanisms of the token's own ciphers)
    kMacLength  // a CK_MAC_GENERAL_PARAMS holding at most the length
};

// One row for each mechanism that takes a key. length is the IV length for kExact and kAtLeast,
// the largest MAC length for kMacLength, and 0 and unused for the other rules.
struct MechanismKeyRule {
    CK_MECHANISM_TYPE type;
    CK_KEY_TYPE keyType;
    ParameterRule rule;
    CK_ULONG length;
};

// Each mechanism appears once, so FindKeyRule's first match is the only one. The MAC limits are
// the digest lengths of each HMAC's hash: 16 for MD5, 20 for SHA-1, 32 for SHA-256 and SM3.
constexpr MechanismKeyRule kKeyRules[] = {
    {CKM_RSA_PKCS, CKK_RSA, ParameterRule::kEmpty, 0},
    {CKM_RSA_X_509, CKK_RSA, ParameterRule::kEmpty, 0},
    {CKM_MD5_RSA_PKCS, CKK_RSA, ParameterRule::kEmpty, 0},
    {CKM_SHA1_RSA_PKCS, CKK_RSA, ParameterRule::kEmpty, 0},
    {CKM_SHA256_RSA_PKCS, CKK_RSA, ParameterRule::kEmpty, 0},
    {CKM_SHA512_RSA_PKCS, CKK_RSA, ParameterRule::kEmpty, 0},
    {CKM_DES_ECB, CKK_DES, ParameterRule::kEmpty, 0},
    {CKM_DES_CBC, CKK_DES, ParameterRule::kExact, 8},
    {CKM_DES_CBC_PAD, CKK_DES, ParameterRule::kExact, 8},
    {CKM_DES3_ECB, CKK_DES3, ParameterRule::kEmpty, 0},
    {CKM_DES3_CBC, CKK_DES3, ParameterRule::kAtLeast, 8},
    {CKM_DES3_CBC_PAD, CKK_DES3, ParameterRule::kAtLeast, 8},
    {CKM_AES_ECB, CKK_AES, ParameterRule::kEmpty, 0},
    {CKM_AES_CBC, CKK_AES, ParameterRule::kExact, 16},
    {CKM_AES_CBC_PAD, CKK_AES, ParameterRule::kExact, 16},
    {CKM_MD5_HMAC, CKK_GENERIC_SECRET, ParameterRule::kEmpty, 0},
    {CKM_SHA_1_HMAC, CKK_GENERIC_SECRET, ParameterRule::kEmpty, 0},
    {CKM_SHA256_HMAC, CKK_GENERIC_SECRET, ParameterRule::kEmpty, 0},
    {CKM_SM3_HMAC, CKK_GENERIC_SECRET, ParameterRule::kEmpty, 0},
    {CKM_MD5_HMAC_GENERAL, CKK_GENERIC_SECRET, ParameterRule::kMacLength, 16},
    {CKM_SHA_1_HMAC_GENERAL, CKK_GENERIC_SECRET, ParameterRule::kMacLength, 20},
    {CKM_SHA256_HMAC_GENERAL, CKK_GENERIC_SECRET, ParameterRule::kMacLength, 32},
    {CKM_SM3_HMAC_GENERAL, CKK_GENERIC_SECRET, ParameterRule::kMacLength, 32},
    {CKM_SSF33_ECB, CKK_SSF33, ParameterRule::kAny, 0},
    {CKM_SSF33_ECB_PAD, CKK_SSF33, ParameterRule::kAny, 0},
    {CKM_SSF33_CBC, CKK_SSF33, ParameterRule::kExact, 16},
    {CKM_SSF33_CBC_PAD, CKK_SSF33, ParameterRule::kExact, 16},
    {CKM_SM1_ECB, CKK_SM1, ParameterRule::kAny, 0},
    {CKM_SM1_ECB_PAD, CKK_SM1, ParameterRule::kAny, 0},
    {CKM_SM1_CBC, CKK_SM1, ParameterRule::kExact, 16},
    {CKM_SM1_CBC_PAD, CKK_SM1, ParameterRule::kExact, 16},
    {CKM_SM4_ECB, CKK_SM4, ParameterRule::kEmpty, 0},
    {CKM_SM4_ECB_PAD, CKK_SM4, ParameterRule::kEmpty, 0},
    {CKM_SM4_CBC, CKK_SM4, ParameterRule::kExact, 16},
    {CKM_SM4_CBC_PAD, CKK_SM4, ParameterRule::kExact, 16},
    {CKM_SM4_OFB, CKK_SM4, ParameterRule::kExact, 16},
};

struct MechanismCipherRow {
    CK_MECHANISM_TYPE type;
    MechanismCipherMode mode;
};

// The fields are mode, block padding and RSA padding flag. Both RSA rows have mode 0 and differ
// only in the flag: 1 for CKM_RSA_PKCS, 0 for CKM_RSA_X_509.
constexpr MechanismCipherMode kRsaPkcs{0, SYMM_PADDING_NONE, 1};
constexpr MechanismCipherMode kRsaRaw{0, SYMM_PADDING_NONE, 0};
constexpr MechanismCipherMode kEcb{SYMM_MODE_ECB, SYMM_PADDING_NONE, 0};
constexpr MechanismCipherMode kCbc{SYMM_MODE_CBC, SYMM_PADDING_NONE, 0};
constexpr MechanismCipherMode kCbcPad{SYMM_MODE_CBC, SYMM_PADDING_BLOCK, 1};
constexpr MechanismCipherMode kEcbPad{SYMM_MODE_ECB, SYMM_PADDING_BLOCK, 1};
constexpr MechanismCipherMode kOfb{SYMM_MODE_STREAM, SYMM_PADDING_NONE, 0};

// Only ciphering mechanisms appear here. Hash-and-sign and HMAC mechanisms have key rules but no
// row, so ConvertMechanismType returns CKR_MECHANISM_INVALID for them.
constexpr MechanismCipherRow kCipherRows[] = {
    {CKM_RSA_PKCS, kRsaPkcs},    {CKM_RSA_X_509, kRsaRaw},   {CKM_DES_ECB, kEcb},
    {CKM_DES3_ECB, kEcb},        {CKM_AES_ECB, kEcb},        {CKM_SSF33_ECB, kEcb},
    {CKM_SM1_ECB, kEcb},         {CKM_SM4_ECB, kEcb},        {CKM_DES_CBC, kCbc},
    {CKM_DES3_CBC, kCbc},        {CKM_AES_CBC, kCbc},        {CKM_SSF33_CBC, kCbc},
    {CKM_SM1_CBC, kCbc},         {CKM_SM4_CBC, kCbc},        {CKM_DES_CBC_PAD, kCbcPad},
    {CKM_DES3_CBC_PAD, kCbcPad}, {CKM_AES_CBC_PAD, kCbcPad}, {CKM_SSF33_CBC_PAD, kCbcPad},
    {CKM_SM1_CBC_PAD, kCbcPad},  {CKM_SM4_CBC_PAD, kCbcPad}, {CKM_SSF33_ECB_PAD, kEcbPad},
    {CKM_SM1_ECB_PAD, kEcbPad},  {CKM_SM4_ECB_PAD, kEcbPad}, {CKM_SM4_OFB, kOfb},
};

const MechanismKeyRule* FindKeyRule(CK_MECHANISM_TYPE type) {
    for (const MechanismKeyRule& rule : kKeyRules)
        if (rule.type == type) return &rule;
    return nullptr;
}

bool ParameterFits(const CK_MECHANISM& mechanism, const MechanismKeyRule& rule) {
    const CK_ULONG length = mechanism.ulParameterLen;
    // A nonzero length with no buffer fails every rule, kAny included. A zero length with a null
    // pointer goes on to the rule.
    if (length && !mechanism.pParameter) return false;
    switch (rule.rule) {
        case ParameterRule::kEmpty:
            return length == 0;
        case ParameterRule::kExact:
            return length == rule.length;
        case ParameterRule::kAtLeast:
            return length >= rule.length;
        case ParameterRule::kAny:
            return true;
        case ParameterRule::kMacLength: {
            // The parameter must be exactly one CK_ULONG, and its value may be anything up to the
            // rule's length. For CKM_SHA256_HMAC_GENERAL, 20 or even 0 passes while 33 fails.
            // memcpy reads it without relying on the caller's buffer being aligned.
            if (length != sizeof(CK_MAC_GENERAL_PARAMS)) return false;
            CK_MAC_GENERAL_PARAMS macLength = 0;
            std::memcpy(&macLength, mechanism.pParameter, sizeof macLength);
            return macLength <= rule.length;
        }
    }
    return false;
}

}  // namespace

CK_RV CheckMechanismGate(const CK_MECHANISM* mechanism) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    // Only the mechanism's presence in the table is checked here, not its flags or its key.
    return FindMechanismInfo(mechanism->mechanism) ? CKR_OK : CKR_MECHANISM_INVALID;
}

STDALGID MechanismHashAlgId(CK_MECHANISM_TYPE type) {
    switch (type) {
        case CKM_MD5_RSA_PKCS:
        case CKM_MD5:
        case CKM_MD5_HMAC:
        case CKM_MD5_HMAC_GENERAL:
            return STD_ALG_MD5;
        case CKM_SHA256_RSA_PKCS:
        case CKM_SHA256:
        case CKM_SHA256_HMAC:
        case CKM_SHA256_HMAC_GENERAL:
            return STD_ALG_SHA256;
        case CKM_SHA512_RSA_PKCS:
        case CKM_SHA512:
            return STD_ALG_SHA512;
        case CKM_SM3:
        case CKM_SM3_HMAC:
        case CKM_SM3_HMAC_GENERAL:
            return STD_ALG_SM3;
        default:
            // CKM_SHA_1, CKM_SHA1_RSA_PKCS, CKM_SHA_1_HMAC and CKM_SHA_1_HMAC_GENERAL reach SHA-1
            // through this default, as does any mechanism that has no hash.
            return STD_ALG_SHA1;
    }
}

bool IsDigestMechanism(CK_MECHANISM_TYPE type) {
    return type == CKM_MD5 || type == CKM_SHA_1 || type == CKM_SHA256 || type == CKM_SHA512 ||
           type == CKM_SM3;
}

bool IsHashAndSignMechanism(CK_MECHANISM_TYPE type) {
    return type == CKM_MD5_RSA_PKCS || type == CKM_SHA1_RSA_PKCS || type == CKM_SHA256_RSA_PKCS ||
           type == CKM_SHA512_RSA_PKCS;
}

bool IsHmacMechanism(CK_MECHANISM_TYPE type) {
    const MechanismKeyRule* rule = FindKeyRule(type);
    // An HMAC is any mechanism whose key rule asks for CKK_GENERIC_SECRET, so fixed and
    // general-length HMACs both count.
    return rule && rule->keyType == CKK_GENERIC_SECRET;
}

CK_RV CheckMechanismForKey(const CK_MECHANISM& mechanism, CK_KEY_TYPE keyType) {
    const MechanismKeyRule* rule = FindKeyRule(mechanism.mechanism);
    if (!rule) return CKR_MECHANISM_INVALID;
    // The parameter is checked before the key type, so a call that is wrong in both gets
    // CKR_MECHANISM_PARAM_INVALID.
    if (!ParameterFits(mechanism, *rule)) return CKR_MECHANISM_PARAM_INVALID;
    if (keyType != rule->keyType) return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

CK_RV ConvertMechanismType(CK_MECHANISM_TYPE type, MechanismCipherMode* mode) {
    for (const MechanismCipherRow& row : kCipherRows) {
        if (row.type != type) continue;
        *mode = row.mode;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

std::uint32_t MechanismMacLength(CK_MECHANISM_TYPE type, const std::uint8_t* parameter,
                                 CK_ULONG parameterLength) {
    const MechanismKeyRule* rule = FindKeyRule(type);
    if (!rule || rule->keyType != CKK_GENERIC_SECRET) return 0;
    if (rule->rule != ParameterRule::kMacLength)
        return static_cast<std::uint32_t>(SoftHashDigestLength(MechanismHashAlgId(type)));
    CK_MAC_GENERAL_PARAMS macLength = 0;
    // A null parameter, or one of the wrong size, is not read and the length stays 0; a 4-byte
    // parameter where CK_ULONG is 8 bytes gives 0.
    if (parameter && parameterLength == sizeof macLength)
        std::memcpy(&macLength, parameter, sizeof macLength);
    return static_cast<std::uint32_t>(macLength);
}
