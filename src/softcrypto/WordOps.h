// Loads and stores of 32- and 64-bit words in either byte order, for the hash and cipher
// cores. Unaligned addresses are fine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline std::uint32_t LoadBE32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

inline std::uint64_t LoadBE64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

inline std::uint32_t LoadLE32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

inline void StoreBE64(std::uint8_t* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

inline void StoreLE32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

inline void StoreLE64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

static_assert(std::endian::native == std::endian::little, "the word loads assume x86-64");
