/*
 * Computes modular products and powers for one odd modulus in Montgomery form, where x is held as
 * x R mod m with R = 2^(64 n). Init stores the modulus limbs, -m^-1 mod 2^64, R^2 mod m and the
 * kernels for the limb count, and decides whether the AVX-512 IFMA unit takes exponentiation over.
 * Values enter the form by a product with R^2, pass through kernel products and squares that share
 * m_scratch, and leave by a product with 1. The other methods rely on what a successful Init
 * stored.
 */
#include "softcrypto/Montgomery.h"

#include <algorithm>

#include "softcrypto/FixedWindow.h"
#include "softcrypto/MontgomeryPathChoice.h"
#include "softcrypto/SecureWipe.h"
#include "softcrypto/SlidingWindow.h"

// m_scratch last held intermediate columns and quotient limbs of products, so it is wiped along
// with the modulus and R^2.
CMontgomery::~CMontgomery() {
    SecureWipe(m_modulusLimbs.data(), sizeof(m_modulusLimbs));
    SecureWipe(m_rSquared.data(), sizeof(m_rSquared));
    SecureWipe(m_scratch.data(), sizeof(m_scratch));
}

bool CMontgomery::Init(const CBigNum& modulus) {
    if (!modulus.IsOdd() || CBigNum::Compare(modulus, CBigNum(3)) < 0 ||
        modulus.LimbCount() > kMaxLimbs)
        return false;
    m_nLimbs = modulus.LimbCount();
    m_nModulusBits = modulus.BitLength();
    // Clears limbs left by an earlier, longer modulus.
    m_modulusLimbs.fill(0);
    std::copy_n(modulus.Limbs(), m_nLimbs, m_modulusLimbs.begin());
    // MontgomeryInverse answers -m^-1 mod 2^64; the kernels multiply a column's low limb by it to
    // get the quotient limb that clears that column.
    m_qwInverse = MontgomeryInverse(m_modulusLimbs[0]);
    m_kernels = SelectMontgomeryKernels(m_nLimbs);

    // R mod m, then R^2 mod m, where R = 2^(64 n).
    std::array<std::uint64_t, kMaxLimbs + 1> rLimbs{};
    // A 1 in limb n is R itself, n + 1 limbs long; for n = 16 that is 2^1024. It is reduced,
    // squared to below m^2, and reduced again.
    rLimbs[m_nLimbs] = 1;
    CBigNum r;
    r.SetLimbs(rLimbs.data(), m_nLimbs + 1);
    CBigNum::Divide(nullptr, &r, r, modulus);
    CBigNum::Multiply(r, r, r);
    CBigNum::Divide(nullptr, &r, r, modulus);
    // The zero fill pads R^2 mod m when it has fewer than n significant limbs.
    m_rSquared.fill(0);
    std::copy_n(r.Limbs(), r.LimbCount(), m_rSquared.begin());

    const bool alone = VectorUnitFaster(m_nModulusBits, MontgomeryWork::Single);
    const bool paired = VectorUnitFaster(m_nModulusBits, MontgomeryWork::Pair);
    // If the vector unit's own Init fails, both flags stay false and every path below uses the
    // scalar kernels.
    m_bVectorUnit = (alone || paired) && m_vectorUnit.Init(modulus);
    m_bVectorUnitAlone = alone && m_bVectorUnit;
    return true;
}

void CMontgomery::Exponentiate(CBigNum& result, const CBigNum& base, const CBigNum& exponent) {
    if (m_bVectorUnitAlone) {
        m_vectorUnit.Exponentiate(result, base, exponent);
        return;
    }
    // A zero exponent gives 1 at once, without entering Montgomery form.
    if (exponent.IsZero()) {
        result = CBigNum(1);
        return;
    }
    Limbs value;
    Limbs power;
    _ToMontgomery(value, base);
    SlidingWindowPower(
        power, value, exponent,
        [this](Limbs& r, const Limbs& a, const Limbs& b) { _Mul(r.data(), a.data(), b.data()); },
        [this](Limbs& r, const Limbs& a) { _Square(r.data(), a.data()); });
    _FromMontgomery(result, power);
    SecureWipe(value.data(), sizeof(value));
}

void CMontgomery::ExponentiateSecret(CBigNum& result, const CBigNum& base,
                                     const CBigNum& exponent) {
    if (m_bVectorUnitAlone) {
        m_vectorUnit.ExponentiateSecret(result, base, exponent);
        return;
    }
    // The exponent's limbs with the zero limb past its end that ExponentWindow reads.
    std::array<std::uint64_t, CBigNum::kMaxLimbs + 1> exponentLimbs{};
    std::copy_n(exponent.Limbs(), CBigNum::kMaxLimbs, exponentLimbs.begin());
    Limbs value;
    Limbs one;
    Limbs power;
    _ToMontgomery(value, base);
    _ToMontgomery(one, CBigNum(1));
    // For a 1024-bit modulus and a 1021-bit exponent, the windows cover 1024 bits, the top three
    // reading zero bits.
    FixedWindowPower(
        power, one, value, std::max(m_nModulusBits, exponent.BitLength()),
        [this](Limbs& r, const Limbs& a, const Limbs& b) { _Mul(r.data(), a.data(), b.data()); },
        [this](Limbs& r, const Limbs& a) { _Square(r.data(), a.data()); },
        [&](Limbs& out, const Limbs* table, std::size_t low) {
            // Table entries are whole Limbs arrays, kMaxLimbs apart. Select reads n limbs of every
            // entry and keeps the one whose index is the window's value.
            m_kernels.Select(out.data(), table->data(), kMaxLimbs, m_nLimbs,
                             ExponentWindow(exponentLimbs.data(), low));
        });
    _FromMontgomery(result, power);
    SecureWipe(exponentLimbs.data(), sizeof(exponentLimbs));
    SecureWipe(value.data(), sizeof(value));
}

void CMontgomery::ExponentiateSecretBeside(CMontgomery& other, CBigNum& result, const CBigNum& base,
                                           const CBigNum& exponent, CBigNum& otherResult,
                                           const CBigNum& otherBase, const CBigNum& otherExponent) {
    // The side-by-side path needs both objects on the vector unit with equal 52-bit limb counts.
    // Its speed is judged by this modulus's bit length alone.
    if (m_bVectorUnit && other.m_bVectorUnit &&
        m_vectorUnit.LimbCount() == other.m_vectorUnit.LimbCount() &&
        VectorUnitFaster(m_nModulusBits, MontgomeryWork::Pair)) {
        m_vectorUnit.ExponentiateSecretBeside(other.m_vectorUnit, result, base, exponent,
                                              otherResult, otherBase, otherExponent);
        return;
    }
    // Each ExponentiateSecret still takes the vector unit alone where that was chosen at its Init.
    ExponentiateSecret(result, base, exponent);
    other.ExponentiateSecret(otherResult, otherBase, otherExponent);
}

void CMontgomery::Multiply(CBigNum& result, const CBigNum& a, const CBigNum& b) {
    Limbs aMont;
    Limbs product;
    _ToMontgomery(aMont, a);
    Limbs bLimbs{};
    std::copy_n(b.Limbs(), b.LimbCount(), bLimbs.begin());
    // (a R) b / R = a b.
    _Mul(product.data(), aMont.data(), bLimbs.data());
    result.SetLimbs(product.data(), m_nLimbs);
    SecureWipe(aMont.data(), sizeof(aMont));
    SecureWipe(bLimbs.data(), sizeof(bLimbs));
    SecureWipe(product.data(), sizeof(product));
}

// _Mul and _Square both use m_scratch, so one object must not run two products at once.
void CMontgomery::_Mul(std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* b) {
    m_kernels.Mul(result, a, b, m_modulusLimbs.data(), m_qwInverse, m_nLimbs, m_scratch.data());
}

void CMontgomery::_Square(std::uint64_t* result, const std::uint64_t* a) {
    m_kernels.Square(result, a, m_modulusLimbs.data(), m_qwInverse, m_nLimbs, m_scratch.data());
}

void CMontgomery::_FromMontgomery(CBigNum& result, Limbs& value) {
    // value R / R: the product with 1.
    Limbs one{};
    one[0] = 1;
    _Mul(value.data(), value.data(), one.data());
    result.SetLimbs(value.data(), m_nLimbs);
    SecureWipe(value.data(), sizeof(value));
}

void CMontgomery::_ToMontgomery(Limbs& result, const CBigNum& value) {
    Limbs limbs{};
    // value must have at most n limbs; the rest stay zero. The product x R^2 / R gives x R mod m.
    std::copy_n(value.Limbs(), value.LimbCount(), limbs.begin());
    _Mul(result.data(), limbs.data(), m_rSquared.data());
    SecureWipe(limbs.data(), sizeof(limbs));
}
