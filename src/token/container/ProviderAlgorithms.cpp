/*
 * Builds, at compile time, the two fixed algorithm tables that the header's accessors hand out.
 * Row and RowEx fill each row, and PutName copies the short and long names into zero-filled fields
 * and sets each name length to the text length plus the terminator. ProviderAlgorithms and
 * ProviderAlgorithmsEx return views over these static arrays, so callers read rows that live for
 * the whole program and never free them.
 */
#include "token/container/ProviderAlgorithms.h"

#include <string_view>

namespace {

constexpr std::uint32_t CALG_RSA_SIGN = 0x2400;
constexpr std::uint32_t CALG_RSA_KEYX = 0xA400;
constexpr std::uint32_t CALG_DES = 0x6601;
constexpr std::uint32_t CALG_3DES_112 = 0x6609;
constexpr std::uint32_t CALG_3DES = 0x6603;
constexpr std::uint32_t CALG_AES_128 = 0x660E;
constexpr std::uint32_t CALG_AES_192 = 0x660F;
constexpr std::uint32_t CALG_AES_256 = 0x6610;
constexpr std::uint32_t CALG_SM1 = 0x6681;
constexpr std::uint32_t CALG_SM4 = 0x6684;
constexpr std::uint32_t CALG_MD5 = 0x8003;
constexpr std::uint32_t CALG_SM3 = 0x800F;
constexpr std::uint32_t CALG_SHA1 = 0x8004;
constexpr std::uint32_t CALG_SHA_256 = 0x800C;
constexpr std::uint32_t CALG_SSL3_SHAMD5 = 0x8008;
constexpr std::uint32_t CALG_SM2_KEYX = 0xBE00;
constexpr std::uint32_t CALG_SM2_SIGN = 0x3E00;

// Copies text into a zero-filled field of N bytes and answers its length with the terminator.
template <std::size_t N>
constexpr std::uint32_t PutName(char (&field)[N], std::string_view text) {
    // Every byte of the field is written. For example, "DES" into the 20-byte szName gives 'D',
    // 'E', 'S' and then 17 zero bytes, and the answer is 4 because it counts the terminator.
    for (std::size_t i = 0; i < N; ++i) field[i] = i < text.size() ? text[i] : '\0';
    return static_cast<std::uint32_t>(text.size() + 1);
}

constexpr PROV_ENUMALGS Row(std::uint32_t algId, std::uint32_t bits, std::string_view name) {
    // The braces follow the struct's field order: aiAlgid, dwBitLen, then dwNameLen at 0 and an
    // empty szName, until PutName sets both.
    PROV_ENUMALGS row{algId, bits, 0, {}};
    row.dwNameLen = PutName(row.szName, name);
    return row;
}

constexpr PROV_ENUMALGS_EX RowEx(std::uint32_t algId, std::uint32_t defaultBits,
                                 std::uint32_t minBits, std::uint32_t maxBits,
                                 std::string_view name, std::string_view longName) {
    // dwProtocols stays 0 in every row. The two name lengths are set after construction, each by
    // its own PutName.
    PROV_ENUMALGS_EX row{algId, defaultBits, minBits, maxBits, 0, 0, {}, 0, {}};
    row.dwNameLen = PutName(row.szName, name);
    row.dwLongNameLen = PutName(row.szLongName, longName);
    return row;
}

// The enumeration hands out rows in this order, 19 in all. Each RSA kind appears twice as separate
// rows, with the 2048-bit rows before the 1024-bit ones.
constexpr PROV_ENUMALGS kAlgorithms[] = {
    Row(CALG_RSA_SIGN, 2048, "RSA_SIGN"),
    Row(CALG_RSA_KEYX, 2048, "RSA_KEYX"),
    Row(CALG_RSA_SIGN, 1024, "RSA_SIGN"),
    Row(CALG_RSA_KEYX, 1024, "RSA_KEYX"),
    Row(CALG_DES, 56, "DES"),
    Row(CALG_3DES_112, 112, "3DES-112"),
    Row(CALG_3DES, 168, "3DES"),
    Row(CALG_AES_128, 128, "AES 128"),
    Row(CALG_AES_192, 192, "AES 192"),
    Row(CALG_AES_256, 256, "AES 256"),
    Row(CALG_SM1, 128, "SM1"),
    Row(CALG_SM4, 128, "SM4"),
    Row(CALG_MD5, 128, "MD5"),
    Row(CALG_SM3, 256, "SM3"),
    Row(CALG_SHA1, 160, "SHA-1"),
    Row(CALG_SHA_256, 256, "SHA_256"),
    Row(CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"),
    Row(CALG_SM2_KEYX, 256, "SM2E"),
    Row(CALG_SM2_SIGN, 256, "SM2S"),
};

// There is one row per algorithm identifier, 17 in all. Only the RSA rows span a range, from 1024
// to 2048 bits with 1024 as the default; in every other row the default, minimum and maximum are
// equal.
constexpr PROV_ENUMALGS_EX kAlgorithmsEx[] = {
    RowEx(CALG_RSA_KEYX, 1024, 1024, 2048, "RSA_KEYX", "RSA Key Exchange"),
    RowEx(CALG_RSA_SIGN, 1024, 1024, 2048, "RSA_SIGN", "RSA Signature"),
    RowEx(CALG_DES, 56, 56, 56, "DES", "voZudu Security Standard (DES)"),
    RowEx(CALG_3DES_112, 112, 112, 112, "3DES-112", "voZudu Security Standard (3DES-112)"),
    RowEx(CALG_3DES, 168, 168, 168, "3DES", "voZudu Security Standard (3DES)"),
    RowEx(CALG_AES_128, 128, 128, 128, "AES 128", "Advanced Encryption Standard 128-bit"),
    RowEx(CALG_AES_192, 192, 192, 192, "AES 192", "Advanced Encryption Standard 192-bit"),
    RowEx(CALG_AES_256, 256, 256, 256, "AES 256", "Advanced Encryption Standard 256-bit"),
    RowEx(CALG_SM1, 128, 128, 128, "SM1", "voZudu Security Standard (SM1)"),
    RowEx(CALG_SM4, 128, 128, 128, "SM4", "voZudu Security Standard (SM4)"),
    RowEx(CALG_MD5, 128, 128, 128, "MD5", "Secure Hash Algorithm (MD5)"),
    RowEx(CALG_SM3, 256, 256, 256, "SM3", "Secure Hash Algorithm (SM3)"),
    RowEx(CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"),
    RowEx(CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"),
    RowEx(CALG_SSL3_SHAMD5, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5"),
    RowEx(CALG_SM2_KEYX, 256, 256, 256, "SM2E", "SM2 Encryption"),
    RowEx(CALG_SM2_SIGN, 256, 256, 256, "SM2S", "SM2 Signature"),
};

}  // namespace

// The span covers the whole static array, so its size is the row count and its data outlive any
// caller.
std::span<const PROV_ENUMALGS> ProviderAlgorithms() { return kAlgorithms; }

std::span<const PROV_ENUMALGS_EX> ProviderAlgorithmsEx() { return kAlgorithmsEx; }
