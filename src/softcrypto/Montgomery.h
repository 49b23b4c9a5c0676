// Modular arithmetic for one odd modulus of up to 2048 bits in Montgomery form:
// exponentiation, by a sliding window for public exponents and by a fixed window in
// constant time for secret ones, and multiplication. Exponentiation runs on the vector
// unit where the processor has AVX-512 IFMA in use (CpuFeatures.h) at Init and it is the
// faster way for the modulus's length and the work (MontgomeryPathChoice.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "softcrypto/BigNum.h"
#include "softcrypto/MontgomeryIfma.h"
#include "softcrypto/MontgomeryKernels.h"

class CMontgomery {
public:
    static constexpr std::size_t kMaxLimbs = 32;

    CMontgomery() = default;
    ~CMontgomery();
    CMontgomery(const CMontgomery&) = delete;
    CMontgomery& operator=(const CMontgomery&) = delete;

    // False for an even modulus, one below 3 or one of more than kMaxLimbs limbs.
    bool Init(const CBigNum& modulus);

    // result = base^exponent mod m, for base below m and a public exponent: the time
    // taken depends on the exponent.
    void Exponentiate(CBigNum& result, const CBigNum& base, const CBigNum& exponent);
    // The same for a secret exponent: the sequence of operations and the memory read
    // depend only on the lengths of the modulus and of an exponent longer than it.
    void ExponentiateSecret(CBigNum& result, const CBigNum& base, const CBigNum& exponent);
    // ExponentiateSecret here and on other, the other half of an RSA private operation;
    // side by side on the vector unit where it serves both moduli at one length and is
    // the faster way for them.
    void ExponentiateSecretBeside(CMontgomery& other, CBigNum& result, const CBigNum& base,
                                  const CBigNum& exponent, CBigNum& otherResult,
                                  const CBigNum& otherBase, const CBigNum& otherExponent);
    // result = a * b mod m, for a and b below m.
    void Multiply(CBigNum& result, const CBigNum& a, const CBigNum& b);

private:
    using Limbs = std::array<std::uint64_t, kMaxLimbs>;

    void _Mul(std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* b);
    void _Square(std::uint64_t* result, const std::uint64_t* a);
    void _ToMontgomery(Limbs& result, const CBigNum& value);
    // result = value / R mod m; value is overwritten.
    void _FromMontgomery(CBigNum& result, Limbs& value);

    std::size_t m_nLimbs = 0;
    std::size_t m_nModulusBits = 0;
    Limbs m_modulusLimbs{};
    std::uint64_t m_qwInverse = 0;
    Limbs m_rSquared{};  // R^2 mod m
    MontgomeryKernels m_kernels{};
    std::array<std::uint64_t, 2 * kMaxLimbs> m_scratch{};
    bool m_bVectorUnit = false;       // the vector unit serves the modulus
    bool m_bVectorUnitAlone = false;  // and is faster for one exponentiation at a time
    CIfmaMontgomery m_vectorUnit;
};
