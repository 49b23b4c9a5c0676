#include "softcrypto/RsaPrimeSearch.h"

#include <array>
#include <bitset>
#include <vector>

#include "softcrypto/ProbablePrime.h"
#include "softcrypto/SecureWipe.h"
#include "softcrypto/SmallPrimes.h"

namespace {

// Odd candidates start, start + 2, ... are sieved in windows of this many.
constexpr std::size_t kSieveCandidates = 4096;

QXR RandomStart(std::size_t bits, RandomSource random, CBigNum& start) {
    std::vector<std::uint8_t> bytes((bits + 7) / 8);
    if (random(bytes.data(), bytes.size()) != QXR_OK) return QXR_RSA_RANDOM_NOT_SEEDED;
    const unsigned excess = static_cast<unsigned>(8 * bytes.size() - bits);
    bytes[0] &= static_cast<std::uint8_t>(0xFF >> excess);
    // The top two bits, or the top bit of the second byte when the first holds only one.
    bytes[0] |= static_cast<std::uint8_t>(0x80 >> excess);
    if (excess == 7) {
        bytes[1] |= 0x80;
    } else {
        bytes[0] |= static_cast<std::uint8_t>(0x40 >> excess);
    }
    bytes.back() |= 1;
    start.ReadBytes(bytes.data(), bytes.size());
    SecureWipe(bytes.data(), bytes.size());
    return QXR_OK;
}

// Marks start + 2 i when it has a small factor or is 1 modulo the public exponent.
void Sieve(const CBigNum& start, std::uint32_t publicExponent,
           std::bitset<kSieveCandidates>& rejected) {
    // The first i with start + 2 i = target mod p, then every p-th.
    auto mark = [&](std::uint64_t p, std::uint64_t target) {
        const std::uint64_t residue = start.ModWord(p);
        const std::uint64_t inverseOfTwo = (p + 1) / 2;
        const std::uint64_t gap = (target + p - residue) % p;
        for (std::uint64_t i = gap * inverseOfTwo % p; i < kSieveCandidates; i += p)
            rejected.set(i);
    };
    for (const std::uint16_t prime : kSmallOddPrimes) mark(prime, 0);
    mark(publicExponent, 1);
}

}  // namespace

QXR GenerateRsaPrime(std::size_t bits, std::uint32_t publicExponent, RandomSource random,
                     CBigNum& prime) {
    const std::size_t rounds = MillerRabinRounds(bits);
    for (;;) {
        CBigNum start;
        if (QXR status = RandomStart(bits, random, start); status != QXR_OK) return status;
        std::bitset<kSieveCandidates> rejected;
        Sieve(start, publicExponent, rejected);
        for (std::size_t i = 0; i < kSieveCandidates; ++i) {
            if (rejected[i]) continue;
            CBigNum candidate = start;
            candidate.AddWord(2 * i);
            if (candidate.BitLength() != bits) break;  // ran past the top: draw again
            bool isPrime = false;
            if (QXR status = MillerRabin(candidate, rounds, random, &isPrime); status != QXR_OK)
                return status;
            if (isPrime) {
                prime = candidate;
                SecureWipe(&rejected, sizeof(rejected));  // tells where the prime lies
                return QXR_OK;
            }
        }
    }
}
