#include "softcrypto/RsaBlockOperations.h"

#include "softcrypto/BigNum.h"
#include "softcrypto/Montgomery.h"

namespace {

std::size_t BlockLength(std::uint32_t bits) { return (std::size_t{bits} + 7) / 8; }

// The modulus must fit the record's length, which the record's fields bound.
bool ModulusFits(const CBigNum& modulus, std::uint32_t bits) {
    return bits <= 8 * kSoftRsaModulusBytes && modulus.ByteLength() <= BlockLength(bits);
}

// a - b mod p, for a below p and any b.
void SubtractModulo(CBigNum& result, const CBigNum& a, const CBigNum& b, const CBigNum& p) {
    CBigNum reduced;
    CBigNum::Divide(nullptr, &reduced, b, p);
    if (CBigNum::Compare(a, reduced) >= 0) {
        CBigNum::Subtract(result, a, reduced);
    } else {
        CBigNum::Subtract(result, p, reduced);
        CBigNum::Add(result, result, a);
    }
}

}  // namespace

QXR RsaPublicBlock(const SoftRSAPublicKey& key, CMontgomeryCache& cache, const std::uint8_t* input,
                   std::size_t inputLength, std::uint8_t* output) {
    CBigNum modulus;
    CBigNum exponent;
    modulus.ReadBytes(key.modulus, sizeof(key.modulus));
    exponent.ReadBytes(key.exponent, sizeof(key.exponent));
    if (exponent.IsZero() || !ModulusFits(modulus, key.bits)) return QXR_KEY_INVALID;
    CMontgomery* arithmetic = cache.For(modulus);
    if (!arithmetic) return QXR_KEY_INVALID;

    CBigNum message;
    if (!message.ReadBytes(input, inputLength) || CBigNum::Compare(message, modulus) >= 0)
        return QXR_RSA_INPUT_TOO_LARGE;
    CBigNum result;
    arithmetic->Exponentiate(result, message, exponent);
    result.WriteBytes(output, BlockLength(key.bits));
    return QXR_OK;
}

QXR RsaPrivateBlock(const SoftRSAPrivateKey& key, CRsaBlinding& blinding, const std::uint8_t* input,
                    std::size_t inputLength, std::uint8_t* output) {
    CBigNum modulus;
    CBigNum publicExponent;
    CBigNum p;
    CBigNum q;
    modulus.ReadBytes(key.modulus, sizeof(key.modulus));
    publicExponent.ReadBytes(key.publicExponent, sizeof(key.publicExponent));
    p.ReadBytes(key.prime[0], sizeof(key.prime[0]));
    q.ReadBytes(key.prime[1], sizeof(key.prime[1]));
    CMontgomery moduloN;
    CMontgomery moduloP;
    CMontgomery moduloQ;
    if (publicExponent.IsZero() || !moduloP.Init(p) || !moduloQ.Init(q) ||
        !ModulusFits(modulus, key.bits) || !moduloN.Init(modulus))
        return QXR_KEY_INVALID;
    CBigNum product;
    CBigNum::Multiply(product, p, q);
    if (CBigNum::Compare(product, modulus) != 0) return QXR_KEY_INVALID;

    CBigNum message;
    if (!message.ReadBytes(input, inputLength) || CBigNum::Compare(message, modulus) >= 0)
        return QXR_RSA_INPUT_TOO_LARGE;
    CBigNum blinded = message;
    if (QXR status = blinding.Blind(blinded, modulus, publicExponent, moduloN); status != QXR_OK)
        return status;

    CBigNum dP;
    CBigNum dQ;
    CBigNum coefficient;
    dP.ReadBytes(key.primeExponent[0], sizeof(key.primeExponent[0]));
    dQ.ReadBytes(key.primeExponent[1], sizeof(key.primeExponent[1]));
    coefficient.ReadBytes(key.coefficient, sizeof(key.coefficient));
    CBigNum::Divide(nullptr, &coefficient, coefficient, p);

    // mp = m^dP mod p, mq = m^dQ mod q, h = (mp - mq) q^-1 mod p, s = mq + h q.
    CBigNum mp;
    CBigNum mq;
    CBigNum::Divide(nullptr, &mp, blinded, p);
    CBigNum::Divide(nullptr, &mq, blinded, q);
    moduloP.ExponentiateSecretBeside(moduloQ, mp, mp, dP, mq, mq, dQ);
    CBigNum h;
    SubtractModulo(h, mp, mq, p);
    moduloP.Multiply(h, h, coefficient);
    CBigNum signature;
    CBigNum::Multiply(signature, h, q);
    CBigNum::Add(signature, signature, mq);

    // A wrong CRT item would give a wrong result, and one from which n can be factored.
    // The check comes after the unblinding, so that it covers the blinding as well.
    blinding.Unblind(signature, moduloN);
    CBigNum check;
    moduloN.Exponentiate(check, signature, publicExponent);
    if (CBigNum::Compare(check, message) != 0) return QXR_KEY_INVALID;
    signature.WriteBytes(output, BlockLength(key.bits));
    return QXR_OK;
}
