/*
 * Builds a new RSA key pair: two distinct primes of about half the modulus length each, then the
 * modulus, the private exponent, the CRT exponents and the coefficient, all with big-number
 * arithmetic. Control runs from the range check through GenerateRsaPrime for p, a redraw loop for
 * q and the ordering of the two, then the arithmetic. Any failure of the random source returns
 * before either record is written.
 */
#include "softcrypto/RsaKeyGeneration.h"

#include <utility>

#include "softcrypto/BigNum.h"
#include "softcrypto/ModularInverse.h"
#include "softcrypto/RsaPrimeSearch.h"

namespace {

constexpr std::uint32_t kMinModulusBits = 508;
constexpr std::uint32_t kMaxModulusBits = 2048;

}  // namespace

QXR GenerateRsaKeyPair(std::uint32_t bits, RandomSource random, SoftRSAPublicKey& publicKey,
                       SoftRSAPrivateKey& privateKey) {
    if (bits < kMinModulusBits || bits > kMaxModulusBits) return QXR_RSA_MODULUS_LEN_RANGE;

    CBigNum p;
    CBigNum q;
    // The two prime lengths add up to bits. For example, bits = 1023 gives pBits = 512 and a
    // 511-bit q, so p takes the extra bit of an odd length.
    const std::size_t pBits = (bits + 1) / 2;
    if (QXR status = GenerateRsaPrime(pBits, kRsaPublicExponent, random, p); status != QXR_OK)
        return status;
    // q is redrawn until it differs from p. With q = p, q mod p is 0, so the coefficient q^-1 mod
    // p would not exist.
    do {
        if (QXR status = GenerateRsaPrime(bits - pBits, kRsaPublicExponent, random, q);
            status != QXR_OK)
            return status;
    } while (CBigNum::Compare(p, q) == 0);
    // This sets the order p > q, the order the coefficient q^-1 mod p is computed for.
    if (CBigNum::Compare(p, q) < 0) std::swap(p, q);

    const CBigNum e(kRsaPublicExponent);
    CBigNum n;
    // Each prime has its top two bits set, so the product is exactly pBits + (bits - pBits) = bits
    // bits long.
    CBigNum::Multiply(n, p, q);
    CBigNum pMinusOne = p;
    CBigNum qMinusOne = q;
    pMinusOne.SubtractWord(1);
    qMinusOne.SubtractWord(1);
    CBigNum phi;
    CBigNum::Multiply(phi, pMinusOne, qMinusOne);
    // Both inverses exist: e is a prime that divides neither p - 1 nor q - 1, and p and q
    // are distinct primes.
    CBigNum d;
    CBigNum coefficient;
    ModularInverse(d, e, phi);
    ModularInverse(coefficient, q, p);
    CBigNum dP;
    CBigNum dQ;
    // dP and dQ are d reduced mod p - 1 and mod q - 1. The quotient is not wanted, so nullptr is
    // passed for it.
    CBigNum::Divide(nullptr, &dP, d, pMinusOne);
    CBigNum::Divide(nullptr, &dQ, d, qMinusOne);

    publicKey.bits = bits;
    n.WriteBytes(publicKey.modulus, sizeof(publicKey.modulus));
    e.WriteBytes(publicKey.exponent, sizeof(publicKey.exponent));
    privateKey.bits = bits;
    n.WriteBytes(privateKey.modulus, sizeof(privateKey.modulus));
    e.WriteBytes(privateKey.publicExponent, sizeof(privateKey.publicExponent));
    d.WriteBytes(privateKey.exponent, sizeof(privateKey.exponent));
    p.WriteBytes(privateKey.prime[0], sizeof(privateKey.prime[0]));
    q.WriteBytes(privateKey.prime[1], sizeof(privateKey.prime[1]));
    dP.WriteBytes(privateKey.primeExponent[0], sizeof(privateKey.primeExponent[0]));
    dQ.WriteBytes(privateKey.primeExponent[1], sizeof(privateKey.primeExponent[1]));
    coefficient.WriteBytes(privateKey.coefficient, sizeof(privateKey.coefficient));
    return QXR_OK;
}
