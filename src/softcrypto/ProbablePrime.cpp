/*
 * Tests primality: small values by table lookup, larger ones by trial division, then Miller-Rabin
 * rounds. Each round draws a fresh random base and runs Montgomery exponentiation modulo the
 * candidate.
 */
#include "softcrypto/ProbablePrime.h"

#include <algorithm>
#include <vector>

#include "softcrypto/Montgomery.h"
#include "softcrypto/SecureWipe.h"
#include "softcrypto/SmallPrimes.h"

namespace {

// A round passes a composite for at most a quarter of the bases.
constexpr std::size_t kChosenValueRounds = 50;

// A base drawn evenly enough from [2, n - 2]: 64 spare random bits make the bias of the
// reduction negligible.
QXR RandomBase(const CBigNum& candidate, RandomSource random, CBigNum& base) {
    // The 8 extra bytes are the 64 spare bits that make the reduction's bias negligible.
    std::vector<std::uint8_t> bytes(candidate.ByteLength() + 8);
    if (random(bytes.data(), bytes.size()) != QXR_OK) return QXR_RSA_RANDOM_NOT_SEEDED;
    base.ReadBytes(bytes.data(), bytes.size());
    // The random bytes are wiped once they have been read into base.
    SecureWipe(bytes.data(), bytes.size());
    CBigNum range = candidate;
    range.SubtractWord(3);
    // Reducing modulo n - 3 gives 0..n-4, and adding 2 gives 2..n-2. Example: n = 23 gives bases
    // 2..21.
    CBigNum::Divide(nullptr, &base, base, range);
    base.AddWord(2);
    return QXR_OK;
}

}  // namespace

std::size_t MillerRabinRounds(std::size_t bits) {
    if (bits >= 1024) return 8;
    if (bits >= 512) return 12;
    return 24;
}

QXR MillerRabin(const CBigNum& candidate, std::size_t rounds, RandomSource random, bool* isPrime) {
    *isPrime = false;
    CMontgomery arithmetic;
    // A candidate the Montgomery arithmetic cannot take is reported not prime, with QXR_OK.
    if (!arithmetic.Init(candidate)) return QXR_OK;

    // candidate - 1 = d 2^s with d odd.
    CBigNum minusOne = candidate;
    minusOne.SubtractWord(1);
    std::size_t s = 0;
    while (!minusOne.Bit(s)) ++s;
    CBigNum d = minusOne;
    d.ShiftRight(s);

    const CBigNum one(1);
    for (std::size_t round = 0; round < rounds; ++round) {
        CBigNum base;
        if (QXR status = RandomBase(candidate, random, base); status != QXR_OK) return status;
        CBigNum x;
        arithmetic.Exponentiate(x, base, d);
        if (CBigNum::Compare(x, one) == 0 || CBigNum::Compare(x, minusOne) == 0) continue;
        bool witness = true;
        // Up to s - 1 squarings; reaching n - 1 clears the witness.
        for (std::size_t i = 1; i < s && witness; ++i) {
            arithmetic.Multiply(x, x, x);
            if (CBigNum::Compare(x, minusOne) == 0) witness = false;
        }
        // A witness proves the candidate composite, so the test returns at once with *isPrime
        // false.
        if (witness) return QXR_OK;
    }
    *isPrime = true;
    return QXR_OK;
}

QXR IsProbablePrime(const CBigNum& value, RandomSource random, bool* isPrime) {
    *isPrime = false;
    if (value.BitLength() > 2048) return QXR_OK;
    // Below the limit, ModWord returns the value itself. Example: 97 is looked up in the table.
    if (CBigNum::Compare(value, CBigNum(kSmallPrimeLimit)) < 0) {
        const std::uint64_t small = value.ModWord(kSmallPrimeLimit);
        *isPrime = small == 2 || std::binary_search(kSmallOddPrimes.begin(), kSmallOddPrimes.end(),
                                                    static_cast<std::uint16_t>(small));
        return QXR_OK;
    }
    if (!value.IsOdd()) return QXR_OK;
    for (const std::uint16_t prime : kSmallOddPrimes)
        if (value.ModWord(prime) == 0) return QXR_OK;
    // 50 rounds, each passing a composite at most a quarter of the time, give 4^-50 = 2^-100.
    return MillerRabin(value, kChosenValueRounds, random, isPrime);
}
