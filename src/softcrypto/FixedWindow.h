// Left-to-right exponentiation by a fixed window for secret exponents, over any
// representation of the residues that offers a product and a square. The sequence of
// products and squares depends only on the exponent's bit count, which the caller takes
// from the modulus, and every table entry is read for each lookup: neither a branch nor a
// memory address depends on the exponent's value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "softcrypto/SecureWipe.h"

inline constexpr std::size_t kFixedWindowBits = 5;
inline constexpr std::size_t kFixedWindowEntries = std::size_t{1} << kFixedWindowBits;

// The window of exponent bits [low, low + kFixedWindowBits) of limbs, least significant
// first; limbs must hold a zero limb past the highest bit asked for. Only low, which is
// public, steers the shifts.
inline std::uint64_t ExponentWindow(const std::uint64_t* limbs, std::size_t low) {
    const std::size_t shift = low % 64;
    std::uint64_t window = limbs[low / 64] >> shift;
    if (shift + kFixedWindowBits > 64) window |= limbs[low / 64 + 1] << (64 - shift);
    return window & (kFixedWindowEntries - 1);
}

// out = entry index of count entries of words 64-bit words each, stride words apart,
// reading every entry in full. out lies outside the entries.
inline void SelectInConstantTime(std::uint64_t* __restrict out, const std::uint64_t* entries,
                                 std::size_t words, std::size_t stride, std::size_t count,
                                 std::uint64_t index) {
    for (std::size_t w = 0; w < words; ++w) out[w] = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // All ones when i == index, without a comparison the compiler could branch on.
        const std::uint64_t mask = 0 - (((i ^ index) - 1) >> 63);
        const std::uint64_t* entry = entries + i * stride;
        for (std::size_t w = 0; w < words; ++w) out[w] |= entry[w] & mask;
    }
}

// result = base^e for the exponent e of exponentBits > 0 bits (leading zeros allowed), one
// being the representation of 1. select(out, table, low) sets out to table[window of e at
// bit low], in constant time. multiply(r, a, b) and square(r, a) may write over their
// inputs. Value is a trivially copyable residue.
template <typename Value, typename Multiply, typename Square, typename Select>
void FixedWindowPower(Value& result, const Value& one, const Value& base, std::size_t exponentBits,
                      Multiply multiply, Square square, Select select) {
    // table[i] = base^i
    std::array<Value, kFixedWindowEntries> table;
    table[0] = one;
    table[1] = base;
    for (std::size_t i = 2; i < kFixedWindowEntries; ++i) {
        if (i % 2 == 0)
            square(table[i], table[i / 2]);
        else
            multiply(table[i], table[i - 1], base);
    }

    const std::size_t windows = (exponentBits + kFixedWindowBits - 1) / kFixedWindowBits;
    std::size_t low = (windows - 1) * kFixedWindowBits;
    select(result, table.data(), low);
    Value factor;
    while (low > 0) {
        low -= kFixedWindowBits;
        for (std::size_t i = 0; i < kFixedWindowBits; ++i) square(result, result);
        select(factor, table.data(), low);
        multiply(result, result, factor);
    }
    SecureWipe(&factor, sizeof(factor));
    SecureWipe(table.data(), sizeof(table));
}
