/*
 * Translates algorithm identifiers between the library's STDALGID values, a 32-bit code set and
 * one-byte card codes. Each translation is a linear search over a constant pair table, and every
 * lookup that finds nothing returns 0.
 */
#include "softcrypto/AlgorithmId.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<STDALGID, std::uint32_t>, 14> kCalgPairs{{
    {STD_ALG_DES, 0x6601},
    {STD_ALG_3DES_112, 0x6609},
    {STD_ALG_3DES, 0x6603},
    {STD_ALG_AES_128, 0x660E},
    {STD_ALG_AES_192, 0x660F},
    {STD_ALG_AES_256, 0x6610},
    {STD_ALG_SM1, 0x6681},
    {STD_ALG_SM4, 0x6684},
    {STD_ALG_SSF33, 0x6621},
    {STD_ALG_MD5, 0x8003},
    {STD_ALG_SSL3_SHAMD5, 0x8008},
    {STD_ALG_SM3, 0x800F},
    {STD_ALG_SHA1, 0x8004},
    {STD_ALG_SHA256, 0x800C},
}};

// Both 3DES variants write the same byte, and kCosRead maps that byte back to STD_ALG_3DES only,
// so STD_ALG_3DES_112 comes back as STD_ALG_3DES after a write and a read.
constexpr std::array<std::pair<STDALGID, std::uint8_t>, 15> kCosWritten{{
    {STD_ALG_3DES_112, 0x02},
    {STD_ALG_3DES, 0x02},
    {STD_ALG_AES_128, 0x04},
    {STD_ALG_AES_192, 0x04},
    {STD_ALG_AES_256, 0x04},
    {STD_ALG_SM1, 0x05},
    {STD_ALG_SM4, 0x06},
    {STD_ALG_SSF33, 0x03},
    {STD_ALG_RSA_1024, 0xA1},
    {STD_ALG_RSA_2048, 0xA2},
    {STD_ALG_SM2, 0xA4},
    {STD_ALG_MD5, 0x21},
    {STD_ALG_SM3, 0x22},
    {STD_ALG_SHA1, 0x11},
    {STD_ALG_SHA256, 0x12},
}};

// The codes written for AES and SSF33 have no entry here and read back as 0.
constexpr std::array<std::pair<std::uint8_t, STDALGID>, 11> kCosRead{{
    {0x00, STD_ALG_DES},
    {0x02, STD_ALG_3DES},
    {0x05, STD_ALG_SM1},
    {0x06, STD_ALG_SM4},
    {0x11, STD_ALG_SHA1},
    {0x12, STD_ALG_SHA256},
    {0x21, STD_ALG_MD5},
    {0x22, STD_ALG_SM3},
    {0xA1, STD_ALG_RSA_1024},
    {0xA2, STD_ALG_RSA_2048},
    {0xA4, STD_ALG_SM2},
}};

}  // namespace

STDALGID ConvertCALGToSTDAlg(std::uint32_t algId) {
    for (auto [stdAlg, calg] : kCalgPairs)
        if (calg == algId) return stdAlg;
    return 0;
}

std::uint32_t ConvertSTDAlgToCALG(STDALGID stdAlgId) {
    for (auto [stdAlg, calg] : kCalgPairs)
        if (stdAlg == stdAlgId) return calg;
    return 0;
}

std::uint8_t ConvertSTDAlgToCOSAlg(STDALGID stdAlgId) {
    for (auto [stdAlg, cos] : kCosWritten)
        if (stdAlg == stdAlgId) return cos;
    return 0x00;
}

STDALGID ConvertCOSAlgToSTDAlg(std::uint32_t cosAlg) {
    // Only the low byte is compared: 0x1A2 reads as 0xA2, giving STD_ALG_RSA_2048.
    const auto low = static_cast<std::uint8_t>(cosAlg);
    for (auto [cos, stdAlg] : kCosRead)
        if (cos == low) return stdAlg;
    return 0;
}
