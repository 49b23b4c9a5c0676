/*
 * Checks the probable-prime test, the RSA prime search and key-pair generation against fixed
 * numbers and against OpenSSL. Values move between CBigNum and OpenSSL's BIGNUM as byte strings
 * through Ours and Theirs, so both sides judge the same number. Each function under test takes its
 * randomness as a function pointer. FillSystemRandom drives the normal cases, and NoRandom, which
 * fails on every call, shows that a failing source comes back as QXR_RSA_RANDOM_NOT_SEEDED instead
 * of a result.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "softcrypto/OpenSslOracle.h"
#include "softcrypto/ProbablePrime.h"
#include "softcrypto/RsaKeyGeneration.h"
#include "softcrypto/RsaPrimeSearch.h"

namespace {

constexpr std::size_t kTestRounds = 24;  // a composite passes with probability below 4^-24

// Converts through the unpadded bytes of bn.
CBigNum Ours(const BIGNUM* bn) {
    const Bytes bytes = BytesFromBn(bn);
    CBigNum value;
    value.ReadBytes(bytes.data(), bytes.size());
    return value;
}

BnPtr Theirs(const CBigNum& value) {
    Bytes bytes(value.ByteLength());
    value.WriteBytes(bytes.data(), bytes.size());
    return BnFromBytes(bytes);
}

// 2^bits - 1
BnPtr Mersenne(int bits) {
    BnPtr value(BN_new());
    BN_set_bit(value.get(), bits);
    BN_sub_word(value.get(), 1);
    return value;
}

BnPtr Product(const BIGNUM* a, const BIGNUM* b) {
    BnPtr product(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    BN_mul(product.get(), a, b, ctx.get());
    return product;
}

BnPtr Number(std::uint64_t value) {
    BnPtr bn(BN_new());
    BN_set_word(bn.get(), value);
    return bn;
}

// The call's status is checked in place; if it fails, isPrime keeps false and the prime cases fail
// visibly.
bool IsPrime(const CBigNum& candidate) {
    bool isPrime = false;
    EXPECT_EQ(MillerRabin(candidate, kTestRounds, FillSystemRandom, &isPrime), QXR_OK);
    return isPrime;
}

std::string Hex(const BIGNUM* value) {
    // OPENSSL_free is a macro, so a lambda wraps it for the deleter; a null from BN_bn2hex yields
    // an empty string.
    std::unique_ptr<char, void (*)(char*)> text(BN_bn2hex(value),
                                                [](char* hex) { OPENSSL_free(hex); });
    return text ? text.get() : "";
}

// A source that fails on every call, used to show failure is reported and not hidden.
QXR NoRandom(std::uint8_t*, std::size_t) { return QXR_FAILED; }

}  // namespace

TEST(MillerRabin, KnownPrimesAndComposites) {
    struct Case {
        std::string name;
        BnPtr value;
        bool prime;
    };
    std::vector<Case> cases;
    cases.push_back({"5", Number(5), true});
    cases.push_back({"8191", Number(8191), true});
    cases.push_back({"2^61-1", Mersenne(61), true});
    cases.push_back({"2^521-1", Mersenne(521), true});
    cases.push_back({"2^1279-1", Mersenne(1279), true});
    cases.push_back({"9", Number(9), false});
    cases.push_back({"Carmichael 561", Number(561), false});
    cases.push_back({"Carmichael 41041", Number(41041), false});
    // The strong pseudoprimes pass the test for the bases named, so only bases drawn at random can
    // reject them.
    cases.push_back({"strong pseudoprime to base 2", Number(2047), false});
    cases.push_back({"strong pseudoprime to bases 2, 3, 5, 7", Number(3215031751), false});
    cases.push_back({"strong pseudoprime to bases up to 37", Number(3825123056546413051), false});
    // Composites with no factor below 2^521 − 1, so no trial division removes them and
    // Miller-Rabin itself must.
    cases.push_back({"(2^521-1)^2", Product(Mersenne(521).get(), Mersenne(521).get()), false});
    cases.push_back(
        {"(2^521-1)(2^607-1)", Product(Mersenne(521).get(), Mersenne(607).get()), false});
    for (const Case& c : cases) EXPECT_EQ(IsPrime(Ours(c.value.get())), c.prime) << c.name;
}

TEST(MillerRabin, AgreesWithOpenSslOnRandomOddNumbers) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    int primes = 0;
    for (int i = 0; i < 1000; ++i) {
        Bytes bytes = RandomBytes(16);
        // Setting the top bit fixes the length at 128 bits; setting the low bit makes the number
        // odd.
        bytes[0] |= 0x80;
        bytes.back() |= 1;
        const BnPtr candidate = BnFromBytes(bytes);
        const bool expected = BN_check_prime(candidate.get(), ctx.get(), nullptr) == 1;
        primes += expected;
        EXPECT_EQ(IsPrime(Ours(candidate.get())), expected) << i;
    }
    // About 1 in 44 odd 128-bit numbers is prime: the primes were tested too.
    EXPECT_GT(primes, 0);

    BnPtr prime(BN_new());
    // A 1024-bit prime from OpenSSL checks the test at a key's prime size.
    ASSERT_EQ(BN_generate_prime_ex(prime.get(), 1024, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(IsPrime(Ours(prime.get())));
}

// Values a caller may bring as a key's primes, small and large, against OpenSSL's answer.
TEST(IsProbablePrime, AgreesWithOpenSslOnValuesACallerChooses) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    std::vector<BnPtr> values;
    // Every value below 20000 includes 0, 1, 2, the even numbers and the small primes, the edges a
    // prime test must handle itself.
    for (std::uint64_t value = 0; value < 20000; ++value) values.push_back(Number(value));
    values.push_back(Number(3825123056546413051));  // strong pseudoprime to bases up to 37
    values.push_back(Mersenne(521));
    values.push_back(Product(Mersenne(521).get(), Mersenne(607).get()));
    BnPtr a(BN_new()), b(BN_new());
    ASSERT_EQ(BN_generate_prime_ex(a.get(), 256, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(BN_generate_prime_ex(b.get(), 256, 0, nullptr, nullptr, nullptr), 1);
    // A product of two 256-bit primes, the shape of a modulus passed off as a prime.
    values.push_back(Product(a.get(), b.get()));
    for (const BnPtr& value : values) {
        bool isPrime = false;
        ASSERT_EQ(IsProbablePrime(Ours(value.get()), FillSystemRandom, &isPrime), QXR_OK);
        EXPECT_EQ(isPrime, BN_check_prime(value.get(), ctx.get(), nullptr) == 1)
            << Hex(value.get());
    }
}

TEST(MillerRabin, FailsWhenTheRandomSourceDoes) {
    // isPrime starts true; only the status is checked here.
    bool isPrime = true;
    EXPECT_EQ(MillerRabin(Ours(Mersenne(521).get()), 1, NoRandom, &isPrime),
              QXR_RSA_RANDOM_NOT_SEEDED);
}

TEST(RsaPrimeSearch, PrimesHaveTheFullLengthAndSuitTheExponent) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // Odd and even lengths around 256 bits, plus key-sized ones, so the search must hit the exact
    // length whatever the size.
    for (std::size_t bits : {254u, 255u, 257u, 263u, 512u, 1024u}) {
        SCOPED_TRACE(bits);
        CBigNum prime;
        ASSERT_EQ(GenerateRsaPrime(bits, kRsaPublicExponent, FillSystemRandom, prime), QXR_OK);
        EXPECT_EQ(prime.BitLength(), bits);
        // With the top two bits set, each prime is at least 1.5 × 2^(b−1), so a product of two is
        // at least 2.25 × 2^(2b−2), above 2^(2b−1), and has the full 2b bits.
        EXPECT_TRUE(prime.Bit(bits - 2));
        const BnPtr theirs = Theirs(prime);
        EXPECT_EQ(BN_check_prime(theirs.get(), ctx.get(), nullptr), 1);
        // p mod e ≠ 1 means e does not divide p − 1, so for a prime e it has an inverse modulo p −
        // 1.
        EXPECT_NE(BN_mod_word(theirs.get(), kRsaPublicExponent), 1u);
    }
    CBigNum prime;
    EXPECT_EQ(GenerateRsaPrime(512, kRsaPublicExponent, NoRandom, prime),
              QXR_RSA_RANDOM_NOT_SEEDED);
}

TEST(RsaKeyGeneration, ModulusLengthRange) {
    SoftRSAPublicKey publicKey;
    SoftRSAPrivateKey privateKey;
    // 507 and 2049 lie just outside the accepted range of 508 to 2048 bits.
    EXPECT_EQ(GenerateRsaKeyPair(507, FillSystemRandom, publicKey, privateKey),
              QXR_RSA_MODULUS_LEN_RANGE);
    EXPECT_EQ(GenerateRsaKeyPair(2049, FillSystemRandom, publicKey, privateKey),
              QXR_RSA_MODULUS_LEN_RANGE);
    // The two smallest accepted lengths must give a modulus of exactly that many bits, read over
    // the whole modulus field.
    for (std::uint32_t bits : {508u, 509u}) {
        ASSERT_EQ(GenerateRsaKeyPair(bits, FillSystemRandom, publicKey, privateKey), QXR_OK);
        EXPECT_EQ(publicKey.bits, bits);
        CBigNum n;
        n.ReadBytes(publicKey.modulus, sizeof(publicKey.modulus));
        EXPECT_EQ(n.BitLength(), bits);
    }
    EXPECT_EQ(GenerateRsaKeyPair(1024, NoRandom, publicKey, privateKey), QXR_RSA_RANDOM_NOT_SEEDED);
}
