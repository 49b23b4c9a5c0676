// The odd primes below 8192, for trial division before the costly primality test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kSmallPrimeLimit = 8192;
// The sieve writes exactly this many entries: too large a count leaves zeros at the end and fails
// the check on back(), and too small a count writes past the array during constant evaluation,
// which does not compile.
inline constexpr std::size_t kSmallOddPrimeCount = 1027;

inline constexpr std::array<std::uint16_t, kSmallOddPrimeCount> kSmallOddPrimes = [] {
    std::array<bool, kSmallPrimeLimit> composite{};
    std::array<std::uint16_t, kSmallOddPrimeCount> primes{};
    std::size_t count = 0;
    for (std::size_t i = 3; i < kSmallPrimeLimit; i += 2) {
        if (composite[i]) continue;
        primes[count++] = static_cast<std::uint16_t>(i);
        // Starting at i*i is enough because smaller multiples have a smaller factor. Stepping 2*i
        // skips even multiples, which are never visited anyway; for i = 3 this marks 9, 15, 21.
        for (std::size_t j = i * i; j < kSmallPrimeLimit; j += 2 * i) composite[j] = true;
    }
    return primes;
}();

static_assert(kSmallOddPrimes.back() == 8191);
