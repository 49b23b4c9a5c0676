#include "softcrypto/Sm2Curve.h"

#include <array>
#include <cstring>

#include "softcrypto/BigNum.h"
#include "softcrypto/MontgomeryKernels.h"
#include "softcrypto/SecureWipe.h"
#include "softcrypto/UInt128.h"
#include "softcrypto/WordOps.h"

namespace {

constexpr std::size_t kLimbs = 4;
using Limbs = std::array<std::uint64_t, kLimbs>;

// The curve y^2 = x^3 - 3 x + b over the prime p: p, the order n of the base point G, and G;
// limbs least significant first.
constexpr Limbs kPrime = {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF00000000, 0xFFFFFFFFFFFFFFFF,
                          0xFFFFFFFEFFFFFFFF};
constexpr Limbs kOrder = {0x53BBF40939D54123, 0x7203DF6B21C6052B, 0xFFFFFFFFFFFFFFFF,
                          0xFFFFFFFEFFFFFFFF};
constexpr Limbs kBaseX = {0x715A4589334C74C7, 0x8FE30BBFF2660BE1, 0x5F9904466A39C994,
                          0x32C4AE2C1F198119};
constexpr Limbs kBaseY = {0x02DF32E52139F0A0, 0xD0A9877CC62A4740, 0x59BDCEE36B692153,
                          0xBC3736A2F4F6779C};

Limbs ReadValue(const std::uint8_t* bytes) {
    Limbs value;
    for (std::size_t i = 0; i < kLimbs; ++i) value[i] = LoadBE64(bytes + 8 * (kLimbs - 1 - i));
    return value;
}

void WriteValue(const Limbs& value, std::uint8_t* bytes) {
    for (std::size_t i = 0; i < kLimbs; ++i) StoreBE64(bytes + 8 * (kLimbs - 1 - i), value[i]);
}

// All ones when a is below b, else zero.
std::uint64_t BelowMask(const Limbs& a, const Limbs& b) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < kLimbs; ++i) {
        borrow = static_cast<std::uint64_t>((u128{a[i]} - b[i] - borrow) >> 127);
    }
    return 0 - borrow;
}

// All ones when the value is zero, else zero.
std::uint64_t ZeroMask(const Limbs& value) {
    std::uint64_t any = 0;
    for (std::uint64_t limb : value) any |= limb;
    return (((any | (0 - any)) >> 63) & 1) - 1;
}

// a where the mask is all ones, b where it is zero.
Limbs Choose(std::uint64_t mask, const Limbs& a, const Limbs& b) {
    Limbs result;
    for (std::size_t i = 0; i < kLimbs; ++i) result[i] = (a[i] & mask) | (b[i] & ~mask);
    return result;
}

// Arithmetic modulo p on values below p in Montgomery form (value R mod p, R = 2^256).
class CSm2Field {
public:
    CSm2Field() : m_kernels(SelectMontgomeryKernels(kLimbs)) {
        // R^2 mod p = 2^512 mod p.
        std::uint64_t power[2 * kLimbs + 1] = {};
        power[2 * kLimbs] = 1;
        CBigNum square;
        square.SetLimbs(power, 2 * kLimbs + 1);
        CBigNum prime;
        prime.SetLimbs(kPrime.data(), kLimbs);
        CBigNum::Divide(nullptr, &square, square, prime);
        for (std::size_t i = 0; i < kLimbs; ++i) m_rSquared[i] = square.Limb(i);
        m_one = ToField(Limbs{1, 0, 0, 0});
    }
    ~CSm2Field() { SecureWipe(m_scratch.data(), sizeof m_scratch); }
    CSm2Field(const CSm2Field&) = delete;
    CSm2Field& operator=(const CSm2Field&) = delete;

    const Limbs& One() const { return m_one; }
    Limbs ToField(const Limbs& value) { return Mul(value, m_rSquared); }
    Limbs FromField(const Limbs& value) { return Mul(value, Limbs{1, 0, 0, 0}); }

    Limbs Mul(const Limbs& a, const Limbs& b) {
        Limbs result;
        m_kernels.Mul(result.data(), a.data(), b.data(), kPrime.data(), m_qwInverse, kLimbs,
                      m_scratch.data());
        return result;
    }
    Limbs Square(const Limbs& a) {
        Limbs result;
        m_kernels.Square(result.data(), a.data(), kPrime.data(), m_qwInverse, kLimbs,
                         m_scratch.data());
        return result;
    }

    static Limbs Add(const Limbs& a, const Limbs& b) {
        Limbs sum;
        const std::uint64_t carry = AddLimbs(a, b, &sum);
        // The sum less p, kept unless it borrows past the carry.
        Limbs reduced;
        const std::uint64_t borrow = SubtractLimbs(sum, kPrime, &reduced);
        return Choose(0 - (borrow & (carry ^ 1)), sum, reduced);
    }

    static Limbs Subtract(const Limbs& a, const Limbs& b) {
        Limbs difference;
        const std::uint64_t borrow = SubtractLimbs(a, b, &difference);
        // A borrow takes p back in.
        Limbs addend;
        for (std::size_t i = 0; i < kLimbs; ++i) addend[i] = kPrime[i] & (0 - borrow);
        AddLimbs(difference, addend, &difference);
        return difference;
    }

    // The limbs' sum or difference, and the carry or borrow out of the top limb.
    static std::uint64_t AddLimbs(const Limbs& a, const Limbs& b, Limbs* sum) {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < kLimbs; ++i) {
            const u128 s = u128{a[i]} + b[i] + carry;
            (*sum)[i] = static_cast<std::uint64_t>(s);
            carry = static_cast<std::uint64_t>(s >> 64);
        }
        return carry;
    }
    static std::uint64_t SubtractLimbs(const Limbs& a, const Limbs& b, Limbs* difference) {
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < kLimbs; ++i) {
            const u128 d = u128{a[i]} - b[i] - borrow;
            (*difference)[i] = static_cast<std::uint64_t>(d);
            borrow = static_cast<std::uint64_t>(d >> 127);
        }
        return borrow;
    }

    // a^(p-2) = a^-1 for a nonzero a; p - 2 is public, so its bits may steer the steps.
    Limbs Invert(const Limbs& a) {
        Limbs exponent = kPrime;
        exponent[0] -= 2;
        Limbs result = m_one;
        for (std::size_t bit = 64 * kLimbs; bit-- > 0;) {
            result = Square(result);
            if ((exponent[bit / 64] >> (bit % 64)) & 1) result = Mul(result, a);
        }
        return result;
    }

private:
    MontgomeryKernels m_kernels;
    std::uint64_t m_qwInverse = MontgomeryInverse(kPrime[0]);
    Limbs m_rSquared{};
    Limbs m_one{};
    std::array<std::uint64_t, 2 * kLimbs> m_scratch{};
};

// Jacobian coordinates (X / Z^2, Y / Z^3) in the field's form; Z = 0 is the point at infinity.
struct JacobianPoint {
    Limbs x, y, z;
};

void SwapPoints(std::uint64_t mask, JacobianPoint& a, JacobianPoint& b) {
    for (Limbs JacobianPoint::*coordinate :
         {&JacobianPoint::x, &JacobianPoint::y, &JacobianPoint::z}) {
        Limbs& u = a.*coordinate;
        Limbs& v = b.*coordinate;
        for (std::size_t i = 0; i < kLimbs; ++i) {
            const std::uint64_t flip = (u[i] ^ v[i]) & mask;
            u[i] ^= flip;
            v[i] ^= flip;
        }
    }
}

// 2 P, for a = -3; the point at infinity doubles to itself.
JacobianPoint Double(CSm2Field& field, const JacobianPoint& p) {
    const Limbs delta = field.Square(p.z);
    const Limbs gamma = field.Square(p.y);
    const Limbs beta = field.Mul(p.x, gamma);
    const Limbs product = field.Mul(CSm2Field::Subtract(p.x, delta), CSm2Field::Add(p.x, delta));
    const Limbs alpha = CSm2Field::Add(CSm2Field::Add(product, product), product);
    const Limbs beta2 = CSm2Field::Add(beta, beta);
    const Limbs beta4 = CSm2Field::Add(beta2, beta2);
    JacobianPoint result;
    result.x = CSm2Field::Subtract(field.Square(alpha), CSm2Field::Add(beta4, beta4));
    result.z = CSm2Field::Subtract(
        CSm2Field::Subtract(field.Square(CSm2Field::Add(p.y, p.z)), gamma), delta);
    const Limbs gammaSquared = field.Square(gamma);
    const Limbs gammaSquared2 = CSm2Field::Add(gammaSquared, gammaSquared);
    const Limbs gammaSquared4 = CSm2Field::Add(gammaSquared2, gammaSquared2);
    result.y = CSm2Field::Subtract(field.Mul(alpha, CSm2Field::Subtract(beta4, result.x)),
                                   CSm2Field::Add(gammaSquared4, gammaSquared4));
    return result;
}

// P + Q for points that are not equal (their sum with its negative is the point at
// infinity); either may be the point at infinity.
JacobianPoint AddDistinct(CSm2Field& field, const JacobianPoint& p, const JacobianPoint& q) {
    const Limbs pzz = field.Square(p.z);
    const Limbs qzz = field.Square(q.z);
    const Limbs u1 = field.Mul(p.x, qzz);
    const Limbs u2 = field.Mul(q.x, pzz);
    const Limbs s1 = field.Mul(field.Mul(p.y, q.z), qzz);
    const Limbs s2 = field.Mul(field.Mul(q.y, p.z), pzz);
    const Limbs h = CSm2Field::Subtract(u2, u1);
    const Limbs i = field.Square(CSm2Field::Add(h, h));
    const Limbs j = field.Mul(h, i);
    const Limbs r = CSm2Field::Add(CSm2Field::Subtract(s2, s1), CSm2Field::Subtract(s2, s1));
    const Limbs v = field.Mul(u1, i);
    JacobianPoint sum;
    sum.x = CSm2Field::Subtract(CSm2Field::Subtract(field.Square(r), j), CSm2Field::Add(v, v));
    const Limbs s1j = field.Mul(s1, j);
    sum.y =
        CSm2Field::Subtract(field.Mul(r, CSm2Field::Subtract(v, sum.x)), CSm2Field::Add(s1j, s1j));
    sum.z = field.Mul(
        CSm2Field::Subtract(CSm2Field::Subtract(field.Square(CSm2Field::Add(p.z, q.z)), pzz), qzz),
        h);
    const std::uint64_t pAtInfinity = ZeroMask(p.z);
    const std::uint64_t qAtInfinity = ZeroMask(q.z);
    for (Limbs JacobianPoint::*coordinate :
         {&JacobianPoint::x, &JacobianPoint::y, &JacobianPoint::z}) {
        sum.*coordinate = Choose(pAtInfinity, q.*coordinate, sum.*coordinate);
        sum.*coordinate = Choose(qAtInfinity, p.*coordinate, sum.*coordinate);
    }
    return sum;
}

// d P by a Montgomery ladder over all 256 bits of d: R1 - R0 = P throughout, so the
// additions never meet equal points.
JacobianPoint Multiply(CSm2Field& field, const Limbs& d, const JacobianPoint& p) {
    JacobianPoint r0{field.One(), field.One(), Limbs{}};
    JacobianPoint r1 = p;
    for (std::size_t bit = 64 * kLimbs; bit-- > 0;) {
        const std::uint64_t mask = 0 - ((d[bit / 64] >> (bit % 64)) & 1);
        SwapPoints(mask, r0, r1);
        r1 = AddDistinct(field, r0, r1);
        r0 = Double(field, r0);
        SwapPoints(mask, r0, r1);
    }
    SecureWipe(&r1, sizeof r1);
    return r0;
}

bool IsPrivateKey(const Limbs& d) { return (~ZeroMask(d) & BelowMask(d, kOrder)) != 0; }

}  // namespace

bool Sm2PublicKeyOf(const std::uint8_t* d, std::uint8_t* x, std::uint8_t* y) {
    Limbs scalar = ReadValue(d);
    if (!IsPrivateKey(scalar)) {
        SecureWipe(scalar.data(), sizeof scalar);
        return false;
    }
    CSm2Field field;
    const JacobianPoint base{field.ToField(kBaseX), field.ToField(kBaseY), field.One()};
    JacobianPoint point = Multiply(field, scalar, base);
    SecureWipe(scalar.data(), sizeof scalar);
    // d in 1..n-1 keeps d G off the point at infinity.
    const Limbs zInverse = field.Invert(point.z);
    const Limbs zInverse2 = field.Square(zInverse);
    WriteValue(field.FromField(field.Mul(point.x, zInverse2)), x);
    WriteValue(field.FromField(field.Mul(point.y, field.Mul(zInverse2, zInverse))), y);
    SecureWipe(&point, sizeof point);
    return true;
}

bool Sm2KeyPairAgrees(const std::uint8_t* d, const std::uint8_t* x, const std::uint8_t* y) {
    std::uint8_t publicX[kSm2ValueLength];
    std::uint8_t publicY[kSm2ValueLength];
    return Sm2PublicKeyOf(d, publicX, publicY) && std::memcmp(publicX, x, kSm2ValueLength) == 0 &&
           std::memcmp(publicY, y, kSm2ValueLength) == 0;
}
