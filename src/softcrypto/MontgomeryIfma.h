// Modular exponentiation on processors with the AVX-512 integer fused multiply-add
// (IFMA): residues in 52-bit limbs, eight to a vector register, multiplied by almost
// Montgomery products that leave their result below 2m rather than m.
#pragma once

#include <cstddef>
#include <cstdint>

#include "softcrypto/BigNum.h"

class CIfmaMontgomery {
public:
    static constexpr std::size_t kMaxLimbs = 40;  // 52-bit limbs: moduli up to 2078 bits

    CIfmaMontgomery() = default;
    ~CIfmaMontgomery();
    CIfmaMontgomery(const CIfmaMontgomery&) = delete;
    CIfmaMontgomery& operator=(const CIfmaMontgomery&) = delete;

    // False for an even modulus, one below 3 or one too long. Runs only where the
    // processor has AVX-512 IFMA (CPU_FEATURE_AVX512IFMA).
    bool Init(const CBigNum& modulus);
    // result = base^exponent mod m, for base below m.
    void Exponentiate(CBigNum& result, const CBigNum& base, const CBigNum& exponent);

private:
    struct Residue {
        alignas(64) std::uint64_t limbs[kMaxLimbs];
    };

    void _Mul(Residue& result, const Residue& a, const Residue& b);
    void _ToLimbs(Residue& result, const CBigNum& value) const;

    CBigNum m_modulus;
    std::size_t m_nLimbs = 0;
    Residue m_modulusLimbs{};
    Residue m_rSquared{};  // R^2 mod m, R = 2^(52 limbs)
    std::uint64_t m_qwInverse = 0;
    void (*m_pfnMul)(std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* b,
                     const std::uint64_t* m, std::uint64_t mInverse, std::size_t limbs) = nullptr;
};
