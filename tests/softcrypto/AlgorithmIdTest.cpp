/*
 * Checks four conversions among the library's STDALGID values, 32-bit ALG_ID codes and one-byte
 * card codes against one table, plus what unknown inputs and high card bits map to.
 */
#include <gtest/gtest.h>

#include "softcrypto/AlgorithmId.h"

namespace {

// One identifier with what it converts to each way; a calg of 0 means it has no ALG_ID.
struct AlgorithmRow {
    STDALGID id;
    std::uint32_t calg;
    std::uint8_t cosWritten;
    STDALGID cosReadBack;  // what the written byte reads back as
};

// The identifiers with their ALG_ID and card byte, in both directions.
constexpr AlgorithmRow kRows[] = {
    {STD_ALG_DES, 0x6601, 0x00, STD_ALG_DES},
    {STD_ALG_3DES_112, 0x6609, 0x02, STD_ALG_3DES},
    {STD_ALG_3DES, 0x6603, 0x02, STD_ALG_3DES},
    {STD_ALG_AES_128, 0x660E, 0x04, 0},
    {STD_ALG_AES_192, 0x660F, 0x04, 0},
    {STD_ALG_AES_256, 0x6610, 0x04, 0},
    {STD_ALG_SM1, 0x6681, 0x05, STD_ALG_SM1},
    {STD_ALG_SM4, 0x6684, 0x06, STD_ALG_SM4},
    {STD_ALG_SSF33, 0x6621, 0x03, 0},
    {STD_ALG_RSA_1024, 0, 0xA1, STD_ALG_RSA_1024},
    {STD_ALG_RSA_2048, 0, 0xA2, STD_ALG_RSA_2048},
    {STD_ALG_SM2, 0, 0xA4, STD_ALG_SM2},
    {STD_ALG_MD5, 0x8003, 0x21, STD_ALG_MD5},
    {STD_ALG_SSL3_SHAMD5, 0x8008, 0x00, STD_ALG_DES},
    {STD_ALG_SM3, 0x800F, 0x22, STD_ALG_SM3},
    {STD_ALG_SHA1, 0x8004, 0x11, STD_ALG_SHA1},
    {STD_ALG_SHA256, 0x800C, 0x12, STD_ALG_SHA256},
    {STD_ALG_SHA512, 0, 0x00, STD_ALG_DES},
};

}  // namespace

TEST(AlgorithmId, EveryIdentifierMapsBothWays) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(ConvertSTDAlgToCALG(row.id), row.calg);
        // Only identifiers with an ALG_ID are checked in reverse, since 0 maps back to 0.
        if (row.calg) {
            EXPECT_EQ(ConvertCALGToSTDAlg(row.calg), row.id);
        }
        EXPECT_EQ(ConvertSTDAlgToCOSAlg(row.id), row.cosWritten);
        // Card codes are many to one: both 3DES identifiers write 0x02 and read back STD_ALG_3DES,
        // the AES sizes write 0x04, which reads back 0, and a written 0x00 reads back as
        // STD_ALG_DES.
        EXPECT_EQ(ConvertCOSAlgToSTDAlg(row.cosWritten), row.cosReadBack);
    }
}

TEST(AlgorithmId, UnknownValuesMapToZero) {
    for (std::uint32_t calg : {0u, 0x800Du /* CALG_SHA_512 */, 0x6602u, 0xA400u})
        EXPECT_EQ(ConvertCALGToSTDAlg(calg), 0u) << std::hex << calg;
    for (STDALGID id : {0u, 263u, 264u, 516u, 1026u, 1033u}) {
        EXPECT_EQ(ConvertSTDAlgToCALG(id), 0u) << id;
        EXPECT_EQ(ConvertSTDAlgToCOSAlg(id), 0u) << id;
    }
    for (std::uint32_t cos : {0x01u, 0x03u, 0x04u, 0x13u, 0xA3u, 0xFFu})
        EXPECT_EQ(ConvertCOSAlgToSTDAlg(cos), 0u) << std::hex << cos;
}

TEST(AlgorithmId, OnlyTheLowByteOfACardCodeCounts) {
    // 0x1A1 keeps 0xA1, RSA_1024's card code, and 0xFFFFFF22 keeps 0x22, SM3's.
    EXPECT_EQ(ConvertCOSAlgToSTDAlg(0x1A1), STD_ALG_RSA_1024);
    EXPECT_EQ(ConvertCOSAlgToSTDAlg(0xFFFFFF22), STD_ALG_SM3);
}
