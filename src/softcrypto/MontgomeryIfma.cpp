#include "softcrypto/MontgomeryIfma.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

#include "softcrypto/FixedWindow.h"
#include "softcrypto/MontgomeryKernels.h"
#include "softcrypto/SecureWipe.h"
#include "softcrypto/SlidingWindow.h"
#include "softcrypto/UInt128.h"

namespace {

constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << 52) - 1;

// The intrinsics' own "undefined" source operands look uninitialised to the compiler.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// Stores the value of the lanes (each below 2^61, the value below 2^(52 limbs)) in
// 52-bit limbs. One pass moves each lane's excess into the next lane up; the lanes then
// exceed 2^52 - 1 by at most one carry each, which ripples through the lanes that are
// all ones. The ripple is found by adding bit masks of the lanes, as an adder adds
// bits: no branch and no memory address depends on the value.
template <std::size_t V>
[[gnu::target("avx512f")]] [[gnu::always_inline]] inline void Normalise(__m512i (&acc)[V],
                                                                        std::uint64_t* result) {
    const __m512i limbMask = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
    __m512i excess[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) {
        excess[v] = _mm512_srli_epi64(acc[v], 52);
        acc[v] = _mm512_and_si512(acc[v], limbMask);
    }
    // Lane j takes lane j - 1's excess.
    acc[0] = _mm512_add_epi64(acc[0], _mm512_alignr_epi64(excess[0], _mm512_setzero_si512(), 7));
#pragma GCC unroll 8
    for (std::size_t v = 1; v < V; ++v)
        acc[v] = _mm512_add_epi64(acc[v], _mm512_alignr_epi64(excess[v], excess[v - 1], 7));

    std::uint64_t generate = 0;
    std::uint64_t propagate = 0;
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) {
        generate |= std::uint64_t{_mm512_cmpgt_epu64_mask(acc[v], limbMask)} << (8 * v);
        propagate |= std::uint64_t{_mm512_cmpeq_epu64_mask(acc[v], limbMask)} << (8 * v);
    }
    const std::uint64_t carried = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) {
        const auto lanes = static_cast<__mmask8>(carried >> (8 * v));
        acc[v] = _mm512_and_si512(_mm512_mask_add_epi64(acc[v], lanes, acc[v], one), limbMask);
        _mm512_storeu_si512(result + 8 * v, acc[v]);
    }
}

// result = (a b + q m) / R for a, b < 2m and 4m < R = 2^(52 limbs), so result < 2m.
// Operand scanning, one limb of b per step: the low halves of the 52 x 52-bit products
// go in at their own lane, the accumulator moves down one lane (its lowest, now a
// multiple of 2^52, carries into the next), and the high halves go in one lane lower
// than their operands. Lanes gather unnormalised sums below 2^61 until the end. Only the
// lowest lane's value, which gives q, lies on the path from one step to the next: the
// products are formed beside it and added. The result's lanes past limbs are zero.
// K independent products (K = 2: the two halves of an RSA private operation) go step by
// step side by side, so that each one's path from step to step hides the other's.
template <std::size_t V, std::size_t K>
[[gnu::target("avx512f,avx512ifma")]] void AlmostMontgomeryMul(const IfmaProduct* products,
                                                               std::size_t limbs) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i inverse[K];
    __m512i aVectors[K][V];
    __m512i mVectors[K][V];
    __m512i acc[K][V];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
        inverse[k] = _mm512_set1_epi64(static_cast<long long>(products[k].mInverse));
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) {
            aVectors[k][v] = _mm512_loadu_si512(products[k].a + 8 * v);
            mVectors[k][v] = _mm512_loadu_si512(products[k].m + 8 * v);
            acc[k][v] = zero;
        }
    }
    for (std::size_t i = 0; i < limbs; ++i) {
#pragma GCC unroll 8
        for (std::size_t k = 0; k < K; ++k) {
            const __m512i bLimb = _mm512_set1_epi64(static_cast<long long>(products[k].b[i]));
            // The lowest vector's product is added apart: the sum is on the path to q.
            acc[k][0] =
                _mm512_add_epi64(acc[k][0], _mm512_madd52lo_epu64(zero, aVectors[k][0], bLimb));
#pragma GCC unroll 8
            for (std::size_t v = 1; v < V; ++v)
                acc[k][v] = _mm512_madd52lo_epu64(acc[k][v], aVectors[k][v], bLimb);
            __m512i high[V];
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v)
                high[v] = _mm512_madd52hi_epu64(zero, aVectors[k][v], bLimb);
            // q = lowest lane * -m^-1 mod 2^52, the multiply-add taking the low 52 bits.
            const __m512i q = _mm512_broadcastq_epi64(
                _mm512_castsi512_si128(_mm512_madd52lo_epu64(zero, acc[k][0], inverse[k])));
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v) {
                acc[k][v] = _mm512_madd52lo_epu64(acc[k][v], mVectors[k][v], q);
                high[v] = _mm512_madd52hi_epu64(high[v], mVectors[k][v], q);
            }
            const __m512i carry = _mm512_srli_epi64(acc[k][0], 52);
#pragma GCC unroll 8
            for (std::size_t v = 0; v + 1 < V; ++v)
                acc[k][v] = _mm512_alignr_epi64(acc[k][v + 1], acc[k][v], 1);
            acc[k][V - 1] = _mm512_alignr_epi64(zero, acc[k][V - 1], 1);
            acc[k][0] = _mm512_mask_add_epi64(acc[k][0], 1, acc[k][0], carry);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v) acc[k][v] = _mm512_add_epi64(acc[k][v], high[v]);
        }
    }
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) Normalise<V>(acc[k], products[k].result);
}

#pragma GCC diagnostic pop

// out = entry index of the kFixedWindowEntries residues of V 8-lane vectors each, stride
// limbs apart, reading every entry in full and blending by a mask: as SelectInConstantTime.
template <std::size_t V>
[[gnu::target("avx512f")]] void SelectResidue(std::uint64_t* out, const std::uint64_t* entries,
                                              std::size_t stride, std::uint64_t index) {
    const __m512i wanted = _mm512_set1_epi64(static_cast<long long>(index));
    __m512i selected[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) selected[v] = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kFixedWindowEntries; ++i) {
        const __mmask8 match =
            _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(static_cast<long long>(i)), wanted);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v)
            selected[v] = _mm512_mask_blend_epi64(match, selected[v],
                                                  _mm512_load_si512(entries + i * stride + 8 * v));
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) _mm512_store_si512(out + 8 * v, selected[v]);
}

using SelectResidueFunction = void (*)(std::uint64_t*, const std::uint64_t*, std::size_t,
                                       std::uint64_t);

using AlmostMontgomeryMulFunction = void (*)(const IfmaProduct*, std::size_t);

// Indexed by the number of vectors less one.
constexpr AlmostMontgomeryMulFunction kSingleKernels[] = {
    &AlmostMontgomeryMul<1, 1>, &AlmostMontgomeryMul<2, 1>, &AlmostMontgomeryMul<3, 1>,
    &AlmostMontgomeryMul<4, 1>, &AlmostMontgomeryMul<5, 1>};
static_assert(std::size(kSingleKernels) * 8 == CIfmaMontgomery::kMaxLimbs);
constexpr SelectResidueFunction kSelections[] = {
    &SelectResidue<1>, &SelectResidue<2>, &SelectResidue<3>, &SelectResidue<4>, &SelectResidue<5>};
static_assert(std::size(kSelections) == std::size(kSingleKernels));
// Two products side by side keep their operands in the 32 vector registers up to three
// vectors each; longer ones go one after the other.
constexpr AlmostMontgomeryMulFunction kPairKernels[] = {
    &AlmostMontgomeryMul<1, 2>, &AlmostMontgomeryMul<2, 2>, &AlmostMontgomeryMul<3, 2>};

// An exponent's limbs with the zero limb past its end that ExponentWindow reads.
using ExponentLimbs = std::array<std::uint64_t, CBigNum::kMaxLimbs + 1>;

// The exponent's limbs and the bit count its windows cover: the modulus's, which is
// public, unless the exponent is longer.
std::size_t LoadExponent(ExponentLimbs& limbs, const CBigNum& exponent, const CBigNum& modulus) {
    std::copy_n(exponent.Limbs(), CBigNum::kMaxLimbs, limbs.begin());
    limbs[CBigNum::kMaxLimbs] = 0;
    return std::max(modulus.BitLength(), exponent.BitLength());
}

}  // namespace

CIfmaMontgomery::~CIfmaMontgomery() {
    SecureWipe(&m_modulusLimbs, sizeof(m_modulusLimbs));
    SecureWipe(&m_rSquared, sizeof(m_rSquared));
}

bool CIfmaMontgomery::Init(const CBigNum& modulus) {
    // R = 2^(52 limbs) must exceed 4m.
    const std::size_t limbs = (modulus.BitLength() + 2 + 51) / 52;
    if (!modulus.IsOdd() || CBigNum::Compare(modulus, CBigNum(3)) < 0 || limbs > kMaxLimbs)
        return false;
    m_modulus = modulus;
    m_nLimbs = limbs;
    m_nVectors = (limbs + 7) / 8;
    m_qwInverse = MontgomeryInverse(modulus.Limb(0)) & kLimbMask;
    _ToLimbs(m_modulusLimbs, modulus);

    // R mod m, then R^2 mod m.
    std::uint64_t rLimbs[CBigNum::kMaxLimbs] = {};
    rLimbs[52 * limbs / 64] = std::uint64_t{1} << (52 * limbs % 64);
    CBigNum r;
    r.SetLimbs(rLimbs, 52 * limbs / 64 + 1);
    CBigNum::Divide(nullptr, &r, r, modulus);
    CBigNum::Multiply(r, r, r);
    CBigNum::Divide(nullptr, &r, r, modulus);
    _ToLimbs(m_rSquared, r);
    return true;
}

void CIfmaMontgomery::Exponentiate(CBigNum& result, const CBigNum& base, const CBigNum& exponent) {
    if (exponent.IsZero()) {
        result = CBigNum(1);
        return;
    }
    Residue value;
    Residue power;
    _ToMontgomery(value, base);
    SlidingWindowPower(
        power, value, exponent,
        [this](Residue& r, const Residue& a, const Residue& b) { _Mul(r, a, b); },
        [this](Residue& r, const Residue& a) { _Mul(r, a, a); });
    _FromMontgomery(result, power);
    SecureWipe(&value, sizeof(value));
    SecureWipe(&power, sizeof(power));
}

void CIfmaMontgomery::ExponentiateSecret(CBigNum& result, const CBigNum& base,
                                         const CBigNum& exponent) {
    Residue value;
    Residue one;
    Residue power;
    ExponentLimbs exponentLimbs;
    const std::size_t bits = LoadExponent(exponentLimbs, exponent, m_modulus);
    _ToMontgomery(value, base);
    _ToMontgomery(one, CBigNum(1));
    const SelectResidueFunction select = kSelections[m_nVectors - 1];
    FixedWindowPower(
        power, one, value, bits,
        [this](Residue& r, const Residue& a, const Residue& b) { _Mul(r, a, b); },
        [this](Residue& r, const Residue& a) { _Mul(r, a, a); },
        [&](Residue& out, const Residue* table, std::size_t low) {
            select(out.limbs, table->limbs, kMaxLimbs, ExponentWindow(exponentLimbs.data(), low));
        });
    _FromMontgomery(result, power);
    SecureWipe(exponentLimbs.data(), sizeof(exponentLimbs));
    SecureWipe(&value, sizeof(value));
    SecureWipe(&power, sizeof(power));
}

void CIfmaMontgomery::ExponentiateSecretBeside(CIfmaMontgomery& other, CBigNum& result,
                                               const CBigNum& base, const CBigNum& exponent,
                                               CBigNum& otherResult, const CBigNum& otherBase,
                                               const CBigNum& otherExponent) {
    if (other.m_nLimbs != m_nLimbs || m_nVectors > std::size(kPairKernels)) {
        ExponentiateSecret(result, base, exponent);
        other.ExponentiateSecret(otherResult, otherBase, otherExponent);
        return;
    }
    struct Pair {
        Residue mine;
        Residue others;
    };
    Pair value;
    Pair one;
    Pair power;
    ExponentLimbs exponentLimbs;
    ExponentLimbs otherExponentLimbs;
    const std::size_t bits =
        std::max(LoadExponent(exponentLimbs, exponent, m_modulus),
                 LoadExponent(otherExponentLimbs, otherExponent, other.m_modulus));
    _ToMontgomery(value.mine, base);
    other._ToMontgomery(value.others, otherBase);
    _ToMontgomery(one.mine, CBigNum(1));
    other._ToMontgomery(one.others, CBigNum(1));
    const AlmostMontgomeryMulFunction mulPair = kPairKernels[m_nVectors - 1];
    const auto multiply = [&](Pair& r, const Pair& a, const Pair& b) {
        const IfmaProduct products[2] = {_Product(r.mine, a.mine, b.mine),
                                         other._Product(r.others, a.others, b.others)};
        mulPair(products, m_nLimbs);
    };
    const SelectResidueFunction select = kSelections[m_nVectors - 1];
    constexpr std::size_t kStride = sizeof(Pair) / sizeof(std::uint64_t);
    FixedWindowPower(
        power, one, value, bits, multiply, [&](Pair& r, const Pair& a) { multiply(r, a, a); },
        [&](Pair& out, const Pair* table, std::size_t low) {
            select(out.mine.limbs, table->mine.limbs, kStride,
                   ExponentWindow(exponentLimbs.data(), low));
            select(out.others.limbs, table->others.limbs, kStride,
                   ExponentWindow(otherExponentLimbs.data(), low));
        });
    _FromMontgomery(result, power.mine);
    other._FromMontgomery(otherResult, power.others);
    SecureWipe(exponentLimbs.data(), sizeof(exponentLimbs));
    SecureWipe(otherExponentLimbs.data(), sizeof(otherExponentLimbs));
    SecureWipe(&value, sizeof(value));
    SecureWipe(&power, sizeof(power));
}

void CIfmaMontgomery::RunTrialSquares(std::size_t limbs, bool pair, std::size_t count) {
    // m = 2^(52 limbs - 3) - 1 keeps 4m below R; the squares start from m - 2.
    Residue modulus{};
    for (std::size_t j = 0; j < limbs; ++j) modulus.limbs[j] = kLimbMask;
    modulus.limbs[limbs - 1] >>= 3;
    Residue values[2] = {modulus, modulus};
    values[0].limbs[0] -= 2;
    values[1].limbs[0] -= 4;
    const std::uint64_t inverse = MontgomeryInverse(modulus.limbs[0]) & kLimbMask;
    const std::size_t vectors = (limbs + 7) / 8;
    const IfmaProduct products[2] = {
        {values[0].limbs, values[0].limbs, values[0].limbs, modulus.limbs, inverse},
        {values[1].limbs, values[1].limbs, values[1].limbs, modulus.limbs, inverse}};
    const AlmostMontgomeryMulFunction mul = pair && vectors <= std::size(kPairKernels)
                                                ? kPairKernels[vectors - 1]
                                                : kSingleKernels[vectors - 1];
    const bool twice = pair && vectors > std::size(kPairKernels);
    for (std::size_t i = 0; i < count; ++i) {
        mul(products, limbs);
        if (twice) mul(products + 1, limbs);
    }
}

IfmaProduct CIfmaMontgomery::_Product(Residue& result, const Residue& a, const Residue& b) const {
    return {result.limbs, a.limbs, b.limbs, m_modulusLimbs.limbs, m_qwInverse};
}

void CIfmaMontgomery::_Mul(Residue& result, const Residue& a, const Residue& b) const {
    const IfmaProduct product = _Product(result, a, b);
    kSingleKernels[m_nVectors - 1](&product, m_nLimbs);
}

void CIfmaMontgomery::_ToLimbs(Residue& result, const CBigNum& value) const {
    for (std::size_t j = 0; j < kMaxLimbs; ++j) {
        const std::size_t bit = 52 * j;
        std::uint64_t limb = value.Limb(bit / 64) >> (bit % 64);
        if (bit % 64 > 12) limb |= value.Limb(bit / 64 + 1) << (64 - bit % 64);
        result.limbs[j] = j < m_nLimbs ? limb & kLimbMask : 0;
    }
}

void CIfmaMontgomery::_ToMontgomery(Residue& result, const CBigNum& value) const {
    _ToLimbs(result, value);
    _Mul(result, result, m_rSquared);
}

void CIfmaMontgomery::_FromMontgomery(CBigNum& result, const Residue& value) const {
    // The product with 1 is at most m; m itself becomes 0 by a subtraction whose outcome
    // steers no branch.
    Residue one{};
    one.limbs[0] = 1;
    Residue reduced;
    _Mul(reduced, value, one);
    std::uint64_t packed[CBigNum::kMaxLimbs] = {};
    for (std::size_t j = 0; j < m_nLimbs; ++j) {
        const std::size_t bit = 52 * j;
        packed[bit / 64] |= reduced.limbs[j] << (bit % 64);
        if (bit % 64 > 12) packed[bit / 64 + 1] |= reduced.limbs[j] >> (64 - bit % 64);
    }
    const std::size_t words = 52 * m_nLimbs / 64 + 1;
    std::uint64_t difference[CBigNum::kMaxLimbs];
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < words; ++i) {
        const u128 d = u128{packed[i]} - m_modulus.Limb(i) - borrow;
        difference[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 127);
    }
    const std::uint64_t keep = 0 - borrow;
    for (std::size_t i = 0; i < words; ++i)
        packed[i] = (packed[i] & keep) | (difference[i] & ~keep);
    result.SetLimbs(packed, words);
    SecureWipe(packed, sizeof(packed));
    SecureWipe(difference, sizeof(difference));
    SecureWipe(&reduced, sizeof(reduced));
}
