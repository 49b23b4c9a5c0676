/*
 * Checks the modular arithmetic against OpenSSL's BIGNUM results: CMontgomery on both crypto
 * paths, CIfmaMontgomery where the processor supports it, the path choice, which moduli are
 * refused, and ModularInverse. Ours and OursBytes convert byte strings to and from CBigNum.
 * OddModulus builds moduli of an exact bit length, and Reduced brings random values below a
 * modulus. Each check computes the expected value with BN_mod_exp, BN_mod_mul or BN_mod_inverse
 * and compares minimal big-endian bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "softcrypto/ModularInverse.h"
#include "softcrypto/Montgomery.h"
#include "softcrypto/MontgomeryIfma.h"
#include "softcrypto/MontgomeryPathChoice.h"
#include "softcrypto/OpenSslOracle.h"

namespace {

struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Results are compared byte for byte with BytesFromBn, so reading and then writing back must keep
// OpenSSL's big-endian order.
CBigNum Ours(const Bytes& bytes) {
    CBigNum value;
    value.ReadBytes(bytes.data(), bytes.size());
    return value;
}

// Sized by ByteLength, so a result carrying extra leading zero bytes would fail the comparison
// against BytesFromBn's minimal form.
Bytes OursBytes(const CBigNum& value) {
    Bytes bytes(value.ByteLength());
    value.WriteBytes(bytes.data(), bytes.size());
    return bytes;
}

// An odd modulus of exactly bits bits; all ones when full, else random.
Bytes OddModulus(std::size_t bits, bool full) {
    // For 5 bits: one byte with excess 3. The mask 0x1F clears the three high bits, 0x10 forces
    // the top bit, and bit 0 makes the value odd, so full gives 0x1F and random gives an odd value
    // from 0x11 to 0x1F.
    Bytes bytes = full ? Bytes((bits + 7) / 8, 0xFF) : RandomBytes((bits + 7) / 8);
    const unsigned excess = static_cast<unsigned>(8 * bytes.size() - bits);
    bytes[0] &= static_cast<std::uint8_t>(0xFF >> excess);
    bytes[0] |= static_cast<std::uint8_t>(0x80 >> excess);
    bytes.back() |= 1;
    return bytes;
}

// The value modulo the modulus, in minimal big-endian bytes.
Bytes Reduced(const Bytes& value, const BIGNUM* modulus, BN_CTX* ctx) {
    BnPtr r(BN_new());
    BN_mod(r.get(), BnFromBytes(value).get(), modulus, ctx);
    return BytesFromBn(r.get());
}

}  // namespace

// The scalar kernels unrolled (8, 16 and 32 limbs) and general (1, 3, 17 limbs), or the
// vector unit's where the processor has one.
class Montgomery : public testing::TestWithParam<CryptoPath> {};

TEST_P(Montgomery, ExponentiationAndProductMatchOpenSsl) {
    const ScopedCryptoPath path(GetParam());
    BnCtxPtr ctx(BN_CTX_new());
    // Covers a 5-bit modulus, 1088 bits (not a power of two) and sizes up to 2048, each both
    // random and all ones.
    for (std::size_t bits : {5u, 64u, 190u, 512u, 1024u, 1088u, 2048u}) {
        for (bool full : {false, true}) {
            const Bytes modulusBytes = OddModulus(bits, full);
            const BnPtr modulus = BnFromBytes(modulusBytes);
            CMontgomery arithmetic;
            // Every modulus built here must be accepted, including the 5-bit one.
            ASSERT_TRUE(arithmetic.Init(Ours(modulusBytes)));

            BnPtr minusOne(BN_dup(modulus.get()));
            BN_sub_word(minusOne.get(), 1);
            // Bases are zero (empty bytes), one, n - 1 and a random reduced value.
            const std::vector<Bytes> bases = {
                {},
                {1},
                BytesFromBn(minusOne.get()),
                Reduced(RandomBytes(bits / 8 + 1), modulus.get(), ctx.get())};
            // Exponents are zero, one, two, 65537, a random value one byte longer than the
            // modulus, and n - 1.
            const std::vector<Bytes> exponents = {{},
                                                  {1},
                                                  {2},
                                                  {0x01, 0x00, 0x01},
                                                  RandomBytes(bits / 8 + 1),
                                                  BytesFromBn(minusOne.get())};
            for (const Bytes& base : bases) {
                for (const Bytes& exponent : exponents) {
                    SCOPED_TRACE(std::to_string(bits) + (full ? " bits, all ones" : " bits"));
                    BnPtr expected(BN_new());
                    BN_mod_exp(expected.get(), BnFromBytes(base).get(), BnFromBytes(exponent).get(),
                               modulus.get(), ctx.get());
                    CBigNum result;
                    arithmetic.Exponentiate(result, Ours(base), Ours(exponent));
                    EXPECT_EQ(OursBytes(result), BytesFromBn(expected.get()));
                    // The secret-exponent path must give the same result as the plain one for
                    // every base and exponent.
                    arithmetic.ExponentiateSecret(result, Ours(base), Ours(exponent));
                    EXPECT_EQ(OursBytes(result), BytesFromBn(expected.get()));
                }
                // Each base is also multiplied by a fresh reduced random value, and the product is
                // checked against BN_mod_mul.
                const Bytes other = Reduced(RandomBytes(bits / 8 + 1), modulus.get(), ctx.get());
                CBigNum product;
                arithmetic.Multiply(product, Ours(base), Ours(other));
                BnPtr expected(BN_new());
                BN_mod_mul(expected.get(), BnFromBytes(base).get(), BnFromBytes(other).get(),
                           modulus.get(), ctx.get());
                EXPECT_EQ(OursBytes(product), BytesFromBn(expected.get()));
            }
        }
    }
}

// Two secret exponentiations side by side give each one's own result, whether the moduli
// share a length (together on the vector unit) or not (one after the other).
TEST_P(Montgomery, SecretPowersSideBySideMatchOpenSsl) {
    const ScopedCryptoPath path(GetParam());
    BnCtxPtr ctx(BN_CTX_new());
    for (auto [bits, otherBits] :
         {std::pair{512u, 512u}, std::pair{1024u, 1024u}, std::pair{1024u, 1023u},
          std::pair{1024u, 512u}, std::pair{190u, 190u}}) {
        SCOPED_TRACE(std::to_string(bits) + " and " + std::to_string(otherBits) + " bits");
        // The pairs mix equal lengths with unequal ones (1024 and 1023, 1024 and 512) to cover
        // both cases the comment above names.
        const Bytes moduli[2] = {OddModulus(bits, false), OddModulus(otherBits, false)};
        CMontgomery arithmetic[2];
        Bytes bases[2];
        Bytes exponents[2];
        Bytes expected[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(arithmetic[i].Init(Ours(moduli[i])));
            const BnPtr modulus = BnFromBytes(moduli[i]);
            bases[i] = Reduced(RandomBytes(moduli[i].size() + 1), modulus.get(), ctx.get());
            exponents[i] = RandomBytes(moduli[i].size());
            BnPtr power(BN_new());
            BN_mod_exp(power.get(), BnFromBytes(bases[i]).get(), BnFromBytes(exponents[i]).get(),
                       modulus.get(), ctx.get());
            expected[i] = BytesFromBn(power.get());
        }
        CBigNum results[2];
        // Called on the first object with the second as partner. Each result must be that object's
        // own power.
        arithmetic[0].ExponentiateSecretBeside(arithmetic[1], results[0], Ours(bases[0]),
                                               Ours(exponents[0]), results[1], Ours(bases[1]),
                                               Ours(exponents[1]));
        EXPECT_EQ(OursBytes(results[0]), expected[0]);
        EXPECT_EQ(OursBytes(results[1]), expected[1]);
    }
}

// Runs the Montgomery suite once per path, with the test names taken from CryptoPathName.
INSTANTIATE_TEST_SUITE_P(Paths, Montgomery,
                         testing::Values(CryptoPath::Hardware, CryptoPath::Portable),
                         CryptoPathName);

// The vector unit's arithmetic on its own, whichever way the path choice goes here.
TEST(IfmaMontgomery, MatchesOpenSslWhereTheProcessorHasIt) {
    // Skipped, not failed, when CpuFeaturesPresent lacks the IFMA bit.
    if (!(CpuFeaturesPresent() & CPU_FEATURE_AVX512IFMA)) GTEST_SKIP() << "no AVX-512 IFMA";
    BnCtxPtr ctx(BN_CTX_new());
    for (std::size_t bits : {64u, 520u, 1024u, 2048u}) {
        SCOPED_TRACE(bits);
        CIfmaMontgomery arithmetic[2];
        Bytes bases[2];
        Bytes exponents[2];
        Bytes expected[2];
        for (int i = 0; i < 2; ++i) {
            // Object 0 gets a random modulus and object 1 an all-ones one. Each is checked alone
            // first, then both together.
            const Bytes modulusBytes = OddModulus(bits, i == 1);
            const BnPtr modulus = BnFromBytes(modulusBytes);
            ASSERT_TRUE(arithmetic[i].Init(Ours(modulusBytes)));
            bases[i] = Reduced(RandomBytes(bits / 8 + 1), modulus.get(), ctx.get());
            exponents[i] = RandomBytes(bits / 8);
            BnPtr power(BN_new());
            BN_mod_exp(power.get(), BnFromBytes(bases[i]).get(), BnFromBytes(exponents[i]).get(),
                       modulus.get(), ctx.get());
            expected[i] = BytesFromBn(power.get());
            CBigNum result;
            arithmetic[i].Exponentiate(result, Ours(bases[i]), Ours(exponents[i]));
            EXPECT_EQ(OursBytes(result), expected[i]);
            arithmetic[i].ExponentiateSecret(result, Ours(bases[i]), Ours(exponents[i]));
            EXPECT_EQ(OursBytes(result), expected[i]);
        }
        CBigNum results[2];
        arithmetic[0].ExponentiateSecretBeside(arithmetic[1], results[0], Ours(bases[0]),
                                               Ours(exponents[0]), results[1], Ours(bases[1]),
                                               Ours(exponents[1]));
        EXPECT_EQ(OursBytes(results[0]), expected[0]);
        EXPECT_EQ(OursBytes(results[1]), expected[1]);
    }
}

TEST(MontgomeryPathChoice, PortableCodeWhenForced) {
    const ScopedCryptoPath path(CryptoPath::Portable);
    // Once the portable path is forced, the vector unit is never chosen, either for single or for
    // paired work at 1024 bits.
    for (MontgomeryWork work : {MontgomeryWork::Single, MontgomeryWork::Pair})
        EXPECT_FALSE(VectorUnitFaster(1024, work));
}

TEST(MontgomeryModulus, RefusesModuliItCannotServe) {
    CMontgomery arithmetic;
    // Zero, one, the even 1024 and a 2049-bit odd value are all refused; 3 is the smallest
    // accepted here.
    EXPECT_FALSE(arithmetic.Init(CBigNum()));
    EXPECT_FALSE(arithmetic.Init(CBigNum(1)));
    EXPECT_FALSE(arithmetic.Init(CBigNum(1024)));
    EXPECT_FALSE(arithmetic.Init(Ours(OddModulus(2049, false))));
    EXPECT_TRUE(arithmetic.Init(CBigNum(3)));
}

TEST(ModularInverse, MatchesOpenSslAndRefusesWhereNoneExists) {
    BnCtxPtr ctx(BN_CTX_new());
    for (std::size_t bits : {64u, 512u, 1024u, 2048u}) {
        // The modulus is random and may be even, so some inputs have no inverse.
        const Bytes modulusBytes = RandomBytes(bits / 8);
        const BnPtr modulus = BnFromBytes(modulusBytes);
        for (int i = 0; i < 4; ++i) {
            const Bytes a = RandomBytes(bits / 8 + 4);
            BnPtr expected(BN_mod_inverse(nullptr, BnFromBytes(a).get(), modulus.get(), ctx.get()));
            // BN_mod_inverse leaves an error queued when no inverse exists; clearing it keeps that
            // error from reaching later OpenSSL calls.
            ERR_clear_error();
            // The 99 is sentinel: when no inverse exists, ModularInverse must leave it in place,
            // as the else branch checks.
            CBigNum inverse(99);
            ASSERT_EQ(ModularInverse(inverse, Ours(a), Ours(modulusBytes)), expected != nullptr)
                << bits;
            if (expected) {
                EXPECT_EQ(OursBytes(inverse), BytesFromBn(expected.get()));
            } else {
                EXPECT_EQ(inverse.Limb(0), 99u);
            }
        }
    }
    CBigNum inverse;
    // gcd(65537, 1000000) = 1, so an inverse exists. 6 and 9 share the factor 3, zero has no
    // inverse, and a modulus of 1 is refused.
    EXPECT_TRUE(ModularInverse(inverse, CBigNum(65537), CBigNum(1000000)));
    EXPECT_FALSE(ModularInverse(inverse, CBigNum(6), CBigNum(9)));
    EXPECT_FALSE(ModularInverse(inverse, CBigNum(0), CBigNum(9)));
    EXPECT_FALSE(ModularInverse(inverse, CBigNum(5), CBigNum(1)));
}
