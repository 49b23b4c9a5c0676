#include "softcrypto/MontgomeryKernels.h"

#include "softcrypto/FixedWindow.h"
#include "softcrypto/UInt128.h"

namespace {

// Product scanning with the reduction interleaved column by column: each column of
// a b + q m is summed into a three-limb accumulator held in registers, and the Montgomery
// quotient limb q[k] is chosen to clear column k. Each kernel is written once; N != 0
// fixes the limb count at compile time so that the loops unroll, N == 0 takes it at run
// time.

struct Accumulator {
    u128 low = 0;
    std::uint64_t high = 0;
};

[[gnu::always_inline]] inline void MultiplyAdd(Accumulator& acc, std::uint64_t a, std::uint64_t b) {
    const u128 product = u128{a} * b;
    acc.low += product;
    acc.high += acc.low < product;
}

// acc += 2 sum, for the products that a square has twice.
[[gnu::always_inline]] inline void AddTwice(Accumulator& acc, const Accumulator& sum) {
    const u128 low = sum.low << 1;
    const std::uint64_t high = sum.high << 1 | static_cast<std::uint64_t>(sum.low >> 127);
    acc.low += low;
    acc.high += high + (acc.low < low);
}

// Moves on to the next column; answers the limb that leaves.
[[gnu::always_inline]] inline std::uint64_t NextColumn(Accumulator& acc) {
    const auto limb = static_cast<std::uint64_t>(acc.low);
    acc.low = acc.low >> 64 | u128{acc.high} << 64;
    acc.high = 0;
    return limb;
}

template <std::size_t N>
[[gnu::always_inline]] inline std::size_t LimbCount(std::size_t runtime) {
    return N ? N : runtime;
}

// The value r + top R is below 2m: subtract m unless that borrows past top. No branch
// depends on the outcome.
template <std::size_t N>
[[gnu::always_inline]] inline void FinalSubtract(std::uint64_t* r, std::uint64_t top,
                                                 const std::uint64_t* m, std::size_t limbs,
                                                 std::uint64_t* difference) {
    const std::size_t n = LimbCount<N>(limbs);
    std::uint64_t borrow = 0;
#pragma GCC unroll 32
    for (std::size_t i = 0; i < n; ++i) {
        const u128 d = u128{r[i]} - m[i] - borrow;
        difference[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 127);
    }
    const std::uint64_t keep = 0 - (borrow & (top ^ 1));
#pragma GCC unroll 32
    for (std::size_t i = 0; i < n; ++i) r[i] = (r[i] & keep) | (difference[i] & ~keep);
}

// scratch: q in its first n limbs, the result's columns and then the trial difference in
// the next n; result is written last, so it may be a or b.
template <std::size_t N>
void MontgomeryMul(std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* b,
                   const std::uint64_t* m, std::uint64_t mInverse, std::size_t limbs,
                   std::uint64_t* scratch) {
    const std::size_t n = LimbCount<N>(limbs);
    std::uint64_t* q = scratch;
    Accumulator acc;
#pragma GCC unroll 32
    for (std::size_t k = 0; k < n; ++k) {
#pragma GCC unroll 32
        for (std::size_t i = 0; i < k; ++i) {
            MultiplyAdd(acc, a[i], b[k - i]);
            MultiplyAdd(acc, q[i], m[k - i]);
        }
        MultiplyAdd(acc, a[k], b[0]);
        q[k] = static_cast<std::uint64_t>(acc.low) * mInverse;
        MultiplyAdd(acc, q[k], m[0]);
        NextColumn(acc);
    }
#pragma GCC unroll 32
    for (std::size_t k = n; k < 2 * n - 1; ++k) {
#pragma GCC unroll 32
        for (std::size_t i = k - n + 1; i < n; ++i) {
            MultiplyAdd(acc, a[i], b[k - i]);
            MultiplyAdd(acc, q[i], m[k - i]);
        }
        scratch[k] = NextColumn(acc);
    }
    scratch[2 * n - 1] = NextColumn(acc);
    const auto top = static_cast<std::uint64_t>(acc.low);
#pragma GCC unroll 32
    for (std::size_t i = 0; i < n; ++i) result[i] = scratch[n + i];
    FinalSubtract<N>(result, top, m, n, scratch + n);
}

template <std::size_t N>
void MontgomerySquare(std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* m,
                      std::uint64_t mInverse, std::size_t limbs, std::uint64_t* scratch) {
    const std::size_t n = LimbCount<N>(limbs);
    std::uint64_t* q = scratch;
    Accumulator acc;
#pragma GCC unroll 32
    for (std::size_t k = 0; k < n; ++k) {
        Accumulator cross;
#pragma GCC unroll 32
        for (std::size_t i = 0; i < k - i; ++i) MultiplyAdd(cross, a[i], a[k - i]);
        AddTwice(acc, cross);
        if (k % 2 == 0) MultiplyAdd(acc, a[k / 2], a[k / 2]);
#pragma GCC unroll 32
        for (std::size_t i = 0; i < k; ++i) MultiplyAdd(acc, q[i], m[k - i]);
        q[k] = static_cast<std::uint64_t>(acc.low) * mInverse;
        MultiplyAdd(acc, q[k], m[0]);
        NextColumn(acc);
    }
#pragma GCC unroll 32
    for (std::size_t k = n; k < 2 * n - 1; ++k) {
        Accumulator cross;
#pragma GCC unroll 32
        for (std::size_t i = k - n + 1; i < k - i; ++i) MultiplyAdd(cross, a[i], a[k - i]);
        AddTwice(acc, cross);
        if (k % 2 == 0) MultiplyAdd(acc, a[k / 2], a[k / 2]);
#pragma GCC unroll 32
        for (std::size_t i = k - n + 1; i < n; ++i) MultiplyAdd(acc, q[i], m[k - i]);
        scratch[k] = NextColumn(acc);
    }
    scratch[2 * n - 1] = NextColumn(acc);
    const auto top = static_cast<std::uint64_t>(acc.low);
#pragma GCC unroll 32
    for (std::size_t i = 0; i < n; ++i) result[i] = scratch[n + i];
    FinalSubtract<N>(result, top, m, n, scratch + n);
}

// Unrolled, the selection gathers in registers rather than in result.
template <std::size_t N>
void SelectEntry(std::uint64_t* result, const std::uint64_t* entries, std::size_t stride,
                 std::size_t limbs, std::uint64_t index) {
    if constexpr (N == 0) {
        SelectInConstantTime(result, entries, limbs, stride, kFixedWindowEntries, index);
    } else {
        std::uint64_t selected[N] = {};
        for (std::size_t i = 0; i < kFixedWindowEntries; ++i) {
            const std::uint64_t mask = 0 - (((i ^ index) - 1) >> 63);
#pragma GCC unroll 32
            for (std::size_t w = 0; w < N; ++w) selected[w] |= entries[i * stride + w] & mask;
        }
#pragma GCC unroll 32
        for (std::size_t w = 0; w < N; ++w) result[w] = selected[w];
    }
}

template <std::size_t N>
constexpr MontgomeryKernels kKernels{&MontgomeryMul<N>, &MontgomerySquare<N>, &SelectEntry<N>};

}  // namespace

MontgomeryKernels SelectMontgomeryKernels(std::size_t limbs) {
    switch (limbs) {
        case 8:
            return kKernels<8>;
        case 16:
            return kKernels<16>;
        case 32:
            return kKernels<32>;
        default:
            return kKernels<0>;
    }
}

std::uint64_t MontgomeryInverse(std::uint64_t lowestLimb) {
    // Newton's iteration doubles the correct low bits each step: 3 (x = m works for
    // odd m), then 6, 12, 24, 48, 96.
    std::uint64_t inverse = lowestLimb;
    for (int i = 0; i < 5; ++i) inverse *= 2 - lowestLimb * inverse;
    return 0 - inverse;
}
