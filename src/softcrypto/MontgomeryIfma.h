// Modular exponentiation on processors with the AVX-512 integer fused multiply-add
// (IFMA): residues in 52-bit limbs, eight to a vector register, multiplied by almost
// Montgomery products that leave their result below 2m rather than m.
#pragma once

#include <cstddef>
#include <cstdint>

#include "softcrypto/BigNum.h"

// The operands of one almost Montgomery product, result = a b / R mod m (below 2m).
struct IfmaProduct {
    std::uint64_t* result;
    const std::uint64_t* a;
    const std::uint64_t* b;
    const std::uint64_t* m;
    std::uint64_t mInverse;
};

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
    // 52-bit limbs of the residues; two moduli with as many go side by side.
    std::size_t LimbCount() const { return m_nLimbs; }
    // result = base^exponent mod m, for base below m and a public exponent: the time
    // taken depends on the exponent.
    void Exponentiate(CBigNum& result, const CBigNum& base, const CBigNum& exponent);
    // The same for a secret exponent, by a fixed window in constant time.
    void ExponentiateSecret(CBigNum& result, const CBigNum& base, const CBigNum& exponent);
    // ExponentiateSecret here and, at the same time, on other (the other half of an RSA
    // private operation); one after the other unless both moduli have the same length.
    void ExponentiateSecretBeside(CIfmaMontgomery& other, CBigNum& result, const CBigNum& base,
                                  const CBigNum& exponent, CBigNum& otherResult,
                                  const CBigNum& otherBase, const CBigNum& otherExponent);

    // count almost Montgomery squares in a chain, each on the last one's result, modulo a
    // made-up modulus of limbs 52-bit limbs; two chains side by side when pair. The path
    // choice times them against the scalar kernels.
    static void RunTrialSquares(std::size_t limbs, bool pair, std::size_t count);

private:
    struct Residue {
        alignas(64) std::uint64_t limbs[kMaxLimbs];
    };

    IfmaProduct _Product(Residue& result, const Residue& a, const Residue& b) const;
    void _Mul(Residue& result, const Residue& a, const Residue& b) const;
    void _ToLimbs(Residue& result, const CBigNum& value) const;
    void _ToMontgomery(Residue& result, const CBigNum& value) const;
    // result = value / R mod m, fully reduced.
    void _FromMontgomery(CBigNum& result, const Residue& value) const;

    CBigNum m_modulus;
    std::size_t m_nLimbs = 0;
    std::size_t m_nVectors = 0;  // 8-lane vectors holding m_nLimbs limbs
    Residue m_modulusLimbs{};
    Residue m_rSquared{};  // R^2 mod m, R = 2^(52 limbs)
    std::uint64_t m_qwInverse = 0;
};
