/*
 * Finds a^-1 mod m by the extended Euclidean algorithm, reducing a mod m first. The coefficient of
 * a is kept in [0, m) by subtracting modulo m, so it never goes negative.
 */
#include "softcrypto/ModularInverse.h"

#include <utility>

bool ModularInverse(CBigNum& result, const CBigNum& a, const CBigNum& m) {
    if (CBigNum::Compare(m, CBigNum(2)) < 0) return false;
    // Invariant: remainder_k = t_k a mod m; the coefficients are kept in [0, m).
    CBigNum remainder = m;
    CBigNum nextRemainder;
    CBigNum::Divide(nullptr, &nextRemainder, a, m);
    CBigNum t;
    CBigNum nextT(1);
    CBigNum quotient;
    CBigNum product;
    // For a = 3 and m = 7, the remainders run 7, 3, 1, 0 and the coefficients 0, 1, 5, so the
    // result is 5, and 3 * 5 = 15 = 1 mod 7.
    while (!nextRemainder.IsZero()) {
        CBigNum::Divide(&quotient, &remainder, remainder, nextRemainder);
        std::swap(remainder, nextRemainder);
        // t - quotient * nextT mod m
        CBigNum::Multiply(product, quotient, nextT);
        CBigNum::Divide(nullptr, &product, product, m);
        if (CBigNum::Compare(t, product) >= 0) {
            CBigNum::Subtract(t, t, product);
        } else {
            CBigNum::Subtract(product, m, product);
            CBigNum::Add(t, t, product);
        }
        std::swap(t, nextT);
    }
    // The last nonzero remainder is gcd(a, m). When a is a multiple of m, the loop never runs and
    // m itself is left.
    if (CBigNum::Compare(remainder, CBigNum(1)) != 0) return false;
    result = t;
    return true;
}
