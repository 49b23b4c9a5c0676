// Left-to-right exponentiation with a sliding window, over any representation of the
// residues that offers a product and a square.
#pragma once

#include <array>
#include <cstddef>

#include "softcrypto/BigNum.h"
#include "softcrypto/SecureWipe.h"

// Bits of the window for an exponent of the given length: fewer multiplications against
// a larger table of odd powers.
inline std::size_t SlidingWindowBits(std::size_t exponentBits) {
    if (exponentBits > 671) return 6;
    if (exponentBits > 239) return 5;
    if (exponentBits > 79) return 4;
    if (exponentBits > 23) return 3;
    return 1;
}

// result = base^exponent for a nonzero exponent. Value is a trivially copyable residue;
// multiply(r, a, b) and square(r, a) may write over their inputs.
template <typename Value, typename Multiply, typename Square>
void SlidingWindowPower(Value& result, const Value& base, const CBigNum& exponent,
                        Multiply multiply, Square square) {
    constexpr std::size_t kMaxWindowBits = 6;
    const std::size_t exponentBits = exponent.BitLength();
    const std::size_t windowBits = SlidingWindowBits(exponentBits);

    // table[i] = base^(2 i + 1)
    std::array<Value, std::size_t{1} << (kMaxWindowBits - 1)> table;
    const std::size_t tableSize = std::size_t{1} << (windowBits - 1);
    table[0] = base;
    if (tableSize > 1) {
        Value baseSquared;
        square(baseSquared, base);
        for (std::size_t i = 1; i < tableSize; ++i) multiply(table[i], table[i - 1], baseSquared);
        SecureWipe(&baseSquared, sizeof(baseSquared));
    }

    // Runs of zero bits square; a window from a set bit down to the lowest set bit at most
    // windowBits below it squares once per bit and multiplies by its odd power.
    bool started = false;
    std::size_t bit = exponentBits;
    while (bit-- > 0) {
        if (!exponent.Bit(bit)) {
            square(result, result);
            continue;
        }
        std::size_t low = bit + 1 > windowBits ? bit + 1 - windowBits : 0;
        while (!exponent.Bit(low)) ++low;
        std::size_t window = 0;
        for (std::size_t i = bit + 1; i-- > low;) window = window << 1 | exponent.Bit(i);
        if (started) {
            for (std::size_t i = low; i <= bit; ++i) square(result, result);
            multiply(result, result, table[window >> 1]);
        } else {
            result = table[window >> 1];
            started = true;
        }
        bit = low;
    }
    SecureWipe(table.data(), tableSize * sizeof(Value));
}
