// Internal algorithm identifiers ("stdAlgID") and the maps to Windows ALG_ID values and
// to the card's one-byte algorithm codes. The two COS directions are not inverses.
#pragma once

#include <cstdint>

using STDALGID = std::uint32_t;

inline constexpr STDALGID STD_ALG_DES = 257;
inline constexpr STDALGID STD_ALG_3DES_112 = 258;
inline constexpr STDALGID STD_ALG_3DES = 259;
inline constexpr STDALGID STD_ALG_AES_128 = 260;
inline constexpr STDALGID STD_ALG_AES_192 = 261;
inline constexpr STDALGID STD_ALG_AES_256 = 262;
inline constexpr STDALGID STD_ALG_SM1 = 265;
inline constexpr STDALGID STD_ALG_SM4 = 266;
inline constexpr STDALGID STD_ALG_SSF33 = 267;
inline constexpr STDALGID STD_ALG_RSA_1024 = 513;
inline constexpr STDALGID STD_ALG_RSA_2048 = 514;
inline constexpr STDALGID STD_ALG_SM2 = 515;
inline constexpr STDALGID STD_ALG_MD5 = 1027;
inline constexpr STDALGID STD_ALG_SSL3_SHAMD5 = 1028;
inline constexpr STDALGID STD_ALG_SM3 = 1029;
inline constexpr STDALGID STD_ALG_SHA1 = 1030;
inline constexpr STDALGID STD_ALG_SHA256 = 1031;
inline constexpr STDALGID STD_ALG_SHA512 = 1032;

// Each map answers 0 where the other scheme has no corresponding value.
STDALGID ConvertCALGToSTDAlg(std::uint32_t algId);
std::uint32_t ConvertSTDAlgToCALG(STDALGID stdAlgId);
std::uint8_t ConvertSTDAlgToCOSAlg(STDALGID stdAlgId);
// Only the low 8 bits of cosAlg are looked at.
STDALGID ConvertCOSAlgToSTDAlg(std::uint32_t cosAlg);
