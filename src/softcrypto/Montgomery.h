// Modular arithmetic for one odd modulus of up to 2048 bits in Montgomery form:
// exponentiation by a sliding window and multiplication. Exponentiation runs on the
// vector unit where the processor has AVX-512 IFMA in use (CpuFeatures.h) at Init.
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

    // result = base^exponent mod m, for base below m.
    void Exponentiate(CBigNum& result, const CBigNum& base, const CBigNum& exponent);
    // result = a * b mod m, for a and b below m.
    void Multiply(CBigNum& result, const CBigNum& a, const CBigNum& b);

private:
    using Limbs = std::array<std::uint64_t, kMaxLimbs>;

    void _Mul(std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* b);
    void _Square(std::uint64_t* result, const std::uint64_t* a);
    void _ToMontgomery(Limbs& result, const CBigNum& value);

    std::size_t m_nLimbs = 0;
    Limbs m_modulusLimbs{};
    std::uint64_t m_qwInverse = 0;
    Limbs m_rSquared{};  // R^2 mod m
    MontgomeryKernels m_kernels{};
    std::array<std::uint64_t, 2 * kMaxLimbs> m_scratch{};
    bool m_bVectorUnit = false;
    CIfmaMontgomery m_vectorUnit;
};
