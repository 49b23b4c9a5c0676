#include "softcrypto/MontgomeryIfma.h"

#include <immintrin.h>

#include "softcrypto/MontgomeryKernels.h"
#include "softcrypto/SecureWipe.h"
#include "softcrypto/SlidingWindow.h"

namespace {

constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << 52) - 1;

// The intrinsics' own "undefined" source operands look uninitialised to the compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// result = (a b + q m) / R for a, b < 2m and 4m < R = 2^(52 limbs), so result < 2m.
// Operand scanning, one limb of b per step: the low halves of the 52 x 52-bit products
// go in at their own lane, the accumulator moves down one lane (its lowest, now a
// multiple of 2^52, carries into the next), and the high halves go in one lane lower
// than their operands. Lanes gather unnormalised sums below 2^61 until the end. Only the
// lowest lane's value, which gives q, lies on the path from one step to the next: the
// products are formed beside it and added. The result's lanes past limbs are zero.
template <std::size_t V>
[[gnu::target("avx512f,avx512ifma")]] void AlmostMontgomeryMul(
    std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
    std::uint64_t mInverse, std::size_t limbs) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i inverse = _mm512_set1_epi64(static_cast<long long>(mInverse));
    __m512i aVectors[V];
    __m512i mVectors[V];
    __m512i acc[V];
    for (std::size_t v = 0; v < V; ++v) {
        aVectors[v] = _mm512_loadu_si512(a + 8 * v);
        mVectors[v] = _mm512_loadu_si512(m + 8 * v);
        acc[v] = zero;
    }
    for (std::size_t i = 0; i < limbs; ++i) {
        const __m512i bLimb = _mm512_set1_epi64(static_cast<long long>(b[i]));
        for (std::size_t v = 0; v < V; ++v)
            acc[v] = _mm512_add_epi64(acc[v], _mm512_madd52lo_epu64(zero, aVectors[v], bLimb));
        // q = lowest lane * -m^-1 mod 2^52, the multiply-add taking the low 52 bits.
        const __m512i q = _mm512_broadcastq_epi64(
            _mm512_castsi512_si128(_mm512_madd52lo_epu64(zero, acc[0], inverse)));
        __m512i high[V];
        for (std::size_t v = 0; v < V; ++v) {
            acc[v] = _mm512_madd52lo_epu64(acc[v], mVectors[v], q);
            high[v] = _mm512_add_epi64(_mm512_madd52hi_epu64(zero, aVectors[v], bLimb),
                                       _mm512_madd52hi_epu64(zero, mVectors[v], q));
        }
        const __m512i carry = _mm512_srli_epi64(acc[0], 52);
        for (std::size_t v = 0; v + 1 < V; ++v) acc[v] = _mm512_alignr_epi64(acc[v + 1], acc[v], 1);
        acc[V - 1] = _mm512_alignr_epi64(zero, acc[V - 1], 1);
        acc[0] = _mm512_mask_add_epi64(acc[0], 1, acc[0], carry);
        for (std::size_t v = 0; v < V; ++v) acc[v] = _mm512_add_epi64(acc[v], high[v]);
    }
    alignas(64) std::uint64_t sums[8 * V];
    for (std::size_t v = 0; v < V; ++v) _mm512_store_si512(sums + 8 * v, acc[v]);
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < limbs; ++j) {
        const std::uint64_t sum = sums[j] + carry;
        result[j] = sum & kLimbMask;
        carry = sum >> 52;
    }
    for (std::size_t j = limbs; j < 8 * V; ++j) result[j] = 0;
    SecureWipe(sums, sizeof(sums));
}

#pragma GCC diagnostic pop

using AlmostMontgomeryMulFunction = void (*)(std::uint64_t*, const std::uint64_t*,
                                             const std::uint64_t*, const std::uint64_t*,
                                             std::uint64_t, std::size_t);

constexpr AlmostMontgomeryMulFunction kKernels[] = {
    &AlmostMontgomeryMul<1>, &AlmostMontgomeryMul<2>, &AlmostMontgomeryMul<3>,
    &AlmostMontgomeryMul<4>, &AlmostMontgomeryMul<5>};
static_assert(std::size(kKernels) * 8 == CIfmaMontgomery::kMaxLimbs);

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
    m_pfnMul = kKernels[(limbs + 7) / 8 - 1];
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
    _ToLimbs(value, base);
    _Mul(value, value, m_rSquared);
    SlidingWindowPower(
        power, value, exponent,
        [this](Residue& r, const Residue& a, const Residue& b) { _Mul(r, a, b); },
        [this](Residue& r, const Residue& a) { _Mul(r, a, a); });

    // Out of Montgomery form: the product with 1 is at most m.
    Residue one{};
    one.limbs[0] = 1;
    _Mul(value, power, one);
    CBigNum plain;
    std::uint64_t packed[CBigNum::kMaxLimbs] = {};
    for (std::size_t j = 0; j < m_nLimbs; ++j) {
        const std::size_t bit = 52 * j;
        packed[bit / 64] |= value.limbs[j] << (bit % 64);
        if (bit % 64 > 12) packed[bit / 64 + 1] |= value.limbs[j] >> (64 - bit % 64);
    }
    plain.SetLimbs(packed, 52 * m_nLimbs / 64 + 1);
    if (CBigNum::Compare(plain, m_modulus) >= 0) CBigNum::Subtract(plain, plain, m_modulus);
    result = plain;
    SecureWipe(packed, sizeof(packed));
    SecureWipe(&value, sizeof(value));
    SecureWipe(&power, sizeof(power));
}

void CIfmaMontgomery::_Mul(Residue& result, const Residue& a, const Residue& b) {
    m_pfnMul(result.limbs, a.limbs, b.limbs, m_modulusLimbs.limbs, m_qwInverse, m_nLimbs);
}

void CIfmaMontgomery::_ToLimbs(Residue& result, const CBigNum& value) const {
    for (std::size_t j = 0; j < kMaxLimbs; ++j) {
        const std::size_t bit = 52 * j;
        std::uint64_t limb = value.Limb(bit / 64) >> (bit % 64);
        if (bit % 64 > 12) limb |= value.Limb(bit / 64 + 1) << (64 - bit % 64);
        result.limbs[j] = j < m_nLimbs ? limb & kLimbMask : 0;
    }
}
