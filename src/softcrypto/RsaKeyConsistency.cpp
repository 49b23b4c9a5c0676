/*
 * Checks that the values of an RSA private key record fit together. The modulus must be p q. Each
 * prime's exponent must be d reduced modulo prime - 1 and must invert e there. The coefficient
 * times q must be 1 modulo p. A separate function tests both primes for probable primality.
 */
#include "softcrypto/RsaKeyConsistency.h"

#include "softcrypto/BigNum.h"
#include "softcrypto/ProbablePrime.h"

namespace {

constexpr std::size_t kPublicExponentLength = 4;

// value mod modulus == expected; false for a zero modulus.
bool Remains(const CBigNum& value, const CBigNum& modulus, const CBigNum& expected) {
    CBigNum remainder;
    // Divide fails for a zero modulus, and Remains then answers false.
    return CBigNum::Divide(nullptr, &remainder, value, modulus) &&
           CBigNum::Compare(remainder, expected) == 0;
}

// For one prime: d mod (prime - 1) is its exponent, and e times the exponent is
// 1 mod (prime - 1).
bool PrimeExponentAgrees(const CBigNum& prime, const CBigNum& exponent, const CBigNum& d,
                         const CBigNum& e) {
    // A zero prime is rejected before 1 is subtracted from it.
    if (prime.IsZero()) return false;
    CBigNum primeLessOne = prime;
    primeLessOne.SubtractWord(1);
    CBigNum product;
    CBigNum::Multiply(product, e, exponent);
    // Example: p = 11 and e = 3 need exponent 7, since 3 * 7 = 21 is 1 mod 10, and d mod 10 must
    // also be 7.
    return Remains(d, primeLessOne, exponent) && Remains(product, primeLessOne, CBigNum(1));
}

}  // namespace

bool RsaPrivateKeyValuesAgree(const RsaPrivateKeyValues& key) {
    if (key.bits != 1024 && key.bits != 2048) return false;
    const std::size_t whole = key.bits / 8;
    // Example: for 2048 bits, n and d span 256 bytes, and each prime-sized item spans 128.
    const std::size_t half = key.bits / 16;
    CBigNum n, e, d, p, q, dP, dQ, qInv;
    n.ReadBytes(key.modulus, whole);
    e.ReadBytes(key.publicExponent, kPublicExponentLength);
    d.ReadBytes(key.privateExponent, whole);
    p.ReadBytes(key.prime[0], half);
    q.ReadBytes(key.prime[1], half);
    dP.ReadBytes(key.primeExponent[0], half);
    dQ.ReadBytes(key.primeExponent[1], half);
    qInv.ReadBytes(key.coefficient, half);
    CBigNum product;
    CBigNum::Multiply(product, p, q);
    if (CBigNum::Compare(product, n) != 0) return false;
    if (!PrimeExponentAgrees(p, dP, d, e) || !PrimeExponentAgrees(q, dQ, d, e)) return false;
    CBigNum::Multiply(product, qInv, q);
    // Example: p = 11, q = 3 needs qInv = 4, since 12 is 1 mod 11.
    return Remains(product, p, CBigNum(1));
}

QXR RsaPrivateKeyPrimesArePrime(const RsaPrivateKeyValues& key, RandomSource random,
                                bool* arePrime) {
    *arePrime = false;
    // Other key lengths are reported not prime, with QXR_OK.
    if (key.bits != 1024 && key.bits != 2048) return QXR_OK;
    const std::size_t half = key.bits / 16;
    for (const std::uint8_t* bytes : key.prime) {
        CBigNum prime;
        prime.ReadBytes(bytes, half);
        bool isPrime = false;
        // A failing random source ends the test with its status and *arePrime still false; the
        // first prime found composite ends it with QXR_OK.
        if (QXR status = IsProbablePrime(prime, random, &isPrime); status != QXR_OK) return status;
        if (!isPrime) return QXR_OK;
    }
    *arePrime = true;
    return QXR_OK;
}
