/*
 * Pins the mechanism table the session code reports: the set of types, which rows carry the listed
 * mark and in what order, which flag words a row may hold, and what the lookup returns. The tests
 * read MechanismInfoTable directly and call FindMechanismInfo, so they share no state and can run
 * in any order. A change to a row's position, flags or key sizes fails here with the row or type
 * named in the message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "token/session/MechanismTable.h"

TEST(MechanismTable, FortyEightDistinctTypesOfWhichRows16To44AreListedInOrder) {
    std::set<std::uint32_t> types;
    // Duplicates collapse in the set, so a count of 48 holds only if no type repeats; with the 29
    // listed and 19 unlisted types checked below, that also fixes the table at exactly 48 rows.
    for (const MechanismInfo& row : MechanismInfoTable) types.insert(row.type);
    EXPECT_EQ(types.size(), 48u);

    const std::vector<CK_MECHANISM_TYPE> expectedList = {CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                         CKM_DES_KEY_GEN,
                                                         CKM_AES_KEY_GEN,
                                                         CKM_DES3_KEY_GEN,
                                                         CKM_RSA_PKCS,
                                                         CKM_RSA_X_509,
                                                         CKM_MD5_RSA_PKCS,
                                                         CKM_SHA1_RSA_PKCS,
                                                         CKM_SHA256_RSA_PKCS,
                                                         CKM_SHA512_RSA_PKCS,
                                                         CKM_DES_ECB,
                                                         CKM_DES_CBC,
                                                         CKM_DES_CBC_PAD,
                                                         CKM_AES_ECB,
                                                         CKM_AES_CBC,
                                                         CKM_AES_CBC_PAD,
                                                         CKM_DES3_ECB,
                                                         CKM_DES3_CBC,
                                                         CKM_DES3_CBC_PAD,
                                                         CKM_SHA_1,
                                                         CKM_SHA_1_HMAC,
                                                         CKM_SHA_1_HMAC_GENERAL,
                                                         CKM_SHA256,
                                                         CKM_SHA256_HMAC,
                                                         CKM_SHA256_HMAC_GENERAL,
                                                         CKM_SHA512,
                                                         CKM_MD5,
                                                         CKM_MD5_HMAC,
                                                         CKM_MD5_HMAC_GENERAL};
    std::vector<CK_MECHANISM_TYPE> listed;
    for (std::size_t row = 0; row < MechanismInfoTable.size(); ++row) {
        // Rows 16 through 44 inclusive are 29 rows, the 29 entries of expectedList; the 16 rows
        // before and the 3 after must carry listed equal to 0, and a listed row must carry exactly
        // 1, not just any nonzero value.
        const bool inListedRange = row >= 16 && row <= 44;
        EXPECT_EQ(MechanismInfoTable[row].listed, inListedRange ? 1u : 0u) << "row " << row;
        // Listed types are gathered in row order, so the comparison below checks their order as
        // well as which types are listed.
        if (MechanismInfoTable[row].listed) listed.push_back(MechanismInfoTable[row].type);
    }
    EXPECT_EQ(listed, expectedList);

    // The unlisted rows are the vendor families, in table order.
    const std::vector<std::uint32_t> expectedUnlisted = {
        0x80000006, 0x80000008, 0x80000007, 0x80000009, 0x8000000A, 0x80000011, 0x80000013,
        0x80000012, 0x80000014, 0x80000015, 0x80000016, 0x80000001, 0x80000005, 0x80000002,
        0x80000003, 0x80000004, 0x80000301, 0x80000302, 0x80000303};
    std::vector<std::uint32_t> unlisted;
    for (const MechanismInfo& row : MechanismInfoTable)
        if (!row.listed) unlisted.push_back(row.type);
    EXPECT_EQ(unlisted, expectedUnlisted);
}

TEST(MechanismTable, EveryFlagWordIsOneOfTheSixNamedBitSets) {
    struct FlagWord {
        std::uint32_t value;
        CK_FLAGS bits;
    };
    const FlagWord words[] = {
        {0x8001, CKF_HW | CKF_GENERATE},
        {0x10001, CKF_HW | CKF_GENERATE_KEY_PAIR},
        {0x301, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
        {0x67B01, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                      CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP},
        {0x2801, CKF_HW | CKF_SIGN | CKF_VERIFY},
        {0x401, CKF_HW | CKF_DIGEST},
    };
    // Each hex word is checked against the OR of its named CKF_ bits, so the raw numbers the table
    // is compared with and the bit names cannot drift apart.
    for (const FlagWord& word : words) EXPECT_EQ(word.value, word.bits) << std::hex << word.value;

    for (const MechanismInfo& row : MechanismInfoTable) {
        bool named = false;
        // A row passes only if its flags equal one of the six words exactly; a word that adds or
        // drops a single bit fails.
        for (const FlagWord& word : words) named = named || row.flags == word.value;
        EXPECT_TRUE(named) << std::hex << row.type << ": " << row.flags;
        // Digest rows carry 0 for both sizes, which passes because this only demands that the
        // minimum not exceed the maximum.
        EXPECT_LE(row.minKeySize, row.maxKeySize) << std::hex << row.type;
    }
}

TEST(MechanismTable, LookupFindsUnlistedRowsAndRefusesUnknownTypes) {
    struct Case {
        CK_MECHANISM_TYPE type;
        bool known;
        std::uint32_t minKeySize, maxKeySize, flags;
    };
    const Case cases[] = {
        {0x80000016, true, 16, 16, 0x301},  // CKM_SM4_OFB: known, not listed
        {0x80000011, true, 16, 16, 0x8001},   // CKM_SM4_KEY_GEN
        {CKM_MD5_RSA_PKCS, true, 1024, 2048, 0x2801},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, true, 1024, 2048, 0x10001},
        {CKM_SM3, true, 0, 0, 0x401},
        {CKM_MD2_RSA_PKCS, false, 0, 0, 0},
        // What the module makes and uses: AES keys of 16 to 32 bytes, triple DES of 24;
        // two-key triple DES and MD2 it refuses.
        {CKM_AES_KEY_GEN, true, 16, 32, 0x8001},
        {CKM_AES_CBC_PAD, true, 16, 32, 0x301},
        {CKM_DES3_KEY_GEN, true, 24, 24, 0x8001},
        {CKM_DES3_ECB, true, 24, 24, 0x301},
        {CKM_DES2_KEY_GEN, false, 0, 0, 0},
        {CKM_MD2, false, 0, 0, 0},
        {0x80000402, false, 0, 0, 0},  // SM2 key-pair generation has no row
        {0x80000401, false, 0, 0, 0},
        {0x80000403, false, 0, 0, 0},
        {CKM_SHA384, false, 0, 0, 0},
    };
    // FindMechanismInfo finds a row whether or not it is listed and returns null for a type with
    // no row. The ASSERT ends the whole test at the first wrong verdict, so a null row is never
    // read, and a found row then has its type, both key sizes and flags compared.
    for (const Case& c : cases) {
        const MechanismInfo* row = FindMechanismInfo(c.type);
        ASSERT_EQ(row != nullptr, c.known) << std::hex << c.type;
        if (!row) continue;
        EXPECT_EQ(row->type, c.type);
        EXPECT_EQ(row->minKeySize, c.minKeySize) << std::hex << c.type;
        EXPECT_EQ(row->maxKeySize, c.maxKeySize) << std::hex << c.type;
        EXPECT_EQ(row->flags, c.flags) << std::hex << c.type;
    }
}
