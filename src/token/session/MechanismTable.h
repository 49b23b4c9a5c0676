// The mechanisms the system knows, with the key sizes and flags that PKCS#11 reports for
// them. One table serves the sessions, which refuse a mechanism without a row, and the
// PKCS#11 library's mechanism list (the listed rows, in order) and mechanism information
// (any row).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "token/objects/QXPkcs11Vendor.h"

struct MechanismInfo {
    std::uint32_t type;
    // Bits for RSA, bytes for symmetric keys, 0 for digests and MACs.
    std::uint32_t minKeySize;
    std::uint32_t maxKeySize;
    std::uint32_t flags;   // CKF_ bits
    std::uint32_t listed;  // 1: reported in the mechanism list
};

inline constexpr std::uint32_t kMechanismKeyGen = CKF_HW | CKF_GENERATE;
inline constexpr std::uint32_t kMechanismKeyPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;
inline constexpr std::uint32_t kMechanismCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
// Keys are wrapped and unwrapped under RSA keys only.
inline constexpr std::uint32_t kMechanismRsa = kMechanismCipher | CKF_WRAP | CKF_UNWRAP | CKF_SIGN |
                                               CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;
inline constexpr std::uint32_t kMechanismSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
inline constexpr std::uint32_t kMechanismDigest = CKF_HW | CKF_DIGEST;

inline constexpr std::array<MechanismInfo, 48> MechanismInfoTable{{
    {CKM_SM1_KEY_GEN, 16, 16, kMechanismKeyGen, 0},
    {CKM_SM1_ECB_PAD, 16, 16, kMechanismCipher, 0},
    {CKM_SM1_ECB, 16, 16, kMechanismCipher, 0},
    {CKM_SM1_CBC, 16, 16, kMechanismCipher, 0},
    {CKM_SM1_CBC_PAD, 16, 16, kMechanismCipher, 0},
    {CKM_SM4_KEY_GEN, 16, 16, kMechanismKeyGen, 0},
    {CKM_SM4_ECB_PAD, 16, 16, kMechanismCipher, 0},
    {CKM_SM4_ECB, 16, 16, kMechanismCipher, 0},
    {CKM_SM4_CBC, 16, 16, kMechanismCipher, 0},
    {CKM_SM4_CBC_PAD, 16, 16, kMechanismCipher, 0},
    {CKM_SM4_OFB, 16, 16, kMechanismCipher, 0},
    {CKM_SSF33_KEY_GEN, 16, 16, kMechanismKeyGen, 0},
    {CKM_SSF33_ECB_PAD, 16, 16, kMechanismCipher, 0},
    {CKM_SSF33_ECB, 16, 16, kMechanismCipher, 0},
    {CKM_SSF33_CBC, 16, 16, kMechanismCipher, 0},
    {CKM_SSF33_CBC_PAD, 16, 16, kMechanismCipher, 0},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, kMechanismKeyPairGen, 1},
    {CKM_DES_KEY_GEN, 8, 8, kMechanismKeyGen, 1},
    {CKM_AES_KEY_GEN, 16, 32, kMechanismKeyGen, 1},
    {CKM_DES3_KEY_GEN, 24, 24, kMechanismKeyGen, 1},
    {CKM_RSA_PKCS, 1024, 2048, kMechanismRsa, 1},
    {CKM_RSA_X_509, 1024, 2048, kMechanismRsa, 1},
    {CKM_MD5_RSA_PKCS, 1024, 2048, kMechanismSignVerify, 1},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kMechanismSignVerify, 1},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kMechanismSignVerify, 1},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, kMechanismSignVerify, 1},
    {CKM_DES_ECB, 8, 8, kMechanismCipher, 1},
    {CKM_DES_CBC, 8, 8, kMechanismCipher, 1},
    {CKM_DES_CBC_PAD, 8, 8, kMechanismCipher, 1},
    {CKM_AES_ECB, 16, 32, kMechanismCipher, 1},
    {CKM_AES_CBC, 16, 32, kMechanismCipher, 1},
    {CKM_AES_CBC_PAD, 16, 32, kMechanismCipher, 1},
    {CKM_DES3_ECB, 24, 24, kMechanismCipher, 1},
    {CKM_DES3_CBC, 24, 24, kMechanismCipher, 1},
    {CKM_DES3_CBC_PAD, 24, 24, kMechanismCipher, 1},
    {CKM_SHA_1, 0, 0, kMechanismDigest, 1},
    {CKM_SHA_1_HMAC, 0, 0, kMechanismSignVerify, 1},
    {CKM_SHA_1_HMAC_GENERAL, 0, 0, kMechanismSignVerify, 1},
    {CKM_SHA256, 0, 0, kMechanismDigest, 1},
    {CKM_SHA256_HMAC, 0, 0, kMechanismSignVerify, 1},
    {CKM_SHA256_HMAC_GENERAL, 0, 0, kMechanismSignVerify, 1},
    {CKM_SHA512, 0, 0, kMechanismDigest, 1},
    {CKM_MD5, 0, 0, kMechanismDigest, 1},
    {CKM_MD5_HMAC, 0, 0, kMechanismSignVerify, 1},
    {CKM_MD5_HMAC_GENERAL, 0, 0, kMechanismSignVerify, 1},
    {CKM_SM3, 0, 0, kMechanismDigest, 0},
    {CKM_SM3_HMAC, 0, 0, kMechanismSignVerify, 0},
    {CKM_SM3_HMAC_GENERAL, 0, 0, kMechanismSignVerify, 0},
}};

// The row of a mechanism type, or null when the system does not know it.
constexpr const MechanismInfo* FindMechanismInfo(CK_MECHANISM_TYPE type) {
    for (const MechanismInfo& row : MechanismInfoTable)
        if (row.type == type) return &row;
    return nullptr;
}

// A type occurs once: the lookup stops at the first match.
static_assert([] {
    for (std::size_t i = 0; i < MechanismInfoTable.size(); ++i)
        for (std::size_t j = i + 1; j < MechanismInfoTable.size(); ++j)
            if (MechanismInfoTable[i].type == MechanismInfoTable[j].type) return false;
    return true;
}());
