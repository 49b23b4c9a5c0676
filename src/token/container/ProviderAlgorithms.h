// The algorithms the provider offers, as the rows that the two algorithm enumerations of the
// provider parameters hand out: the CryptoAPI structures PROV_ENUMALGS (32 bytes) and
// PROV_ENUMALGS_EX (88 bytes), little-endian, names zero-filled and their lengths counting
// the terminator.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

static_assert(std::endian::native == std::endian::little, "the rows are little-endian");

inline constexpr std::size_t kAlgNameSize = 20;
inline constexpr std::size_t kAlgLongNameSize = 40;

struct PROV_ENUMALGS {
    std::uint32_t aiAlgid;
    std::uint32_t dwBitLen;
    std::uint32_t dwNameLen;
    char szName[kAlgNameSize];
};
static_assert(sizeof(PROV_ENUMALGS) == 32);

struct PROV_ENUMALGS_EX {
    std::uint32_t aiAlgid;
    std::uint32_t dwDefaultLen;
    std::uint32_t dwMinLen;
    std::uint32_t dwMaxLen;
    std::uint32_t dwProtocols;
    std::uint32_t dwNameLen;
    char szName[kAlgNameSize];
    std::uint32_t dwLongNameLen;
    char szLongName[kAlgLongNameSize];
};
static_assert(sizeof(PROV_ENUMALGS_EX) == 88);
static_assert(offsetof(PROV_ENUMALGS_EX, szName) == 24 &&
              offsetof(PROV_ENUMALGS_EX, dwLongNameLen) == 44 &&
              offsetof(PROV_ENUMALGS_EX, szLongName) == 48);

// In the order of the enumerations.
std::span<const PROV_ENUMALGS> ProviderAlgorithms();
std::span<const PROV_ENUMALGS_EX> ProviderAlgorithmsEx();
