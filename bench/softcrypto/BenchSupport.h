// What the software cryptography benchmarks share: the input sizes, the names of the
// implementations compared and the registration of one benchmark per implementation.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "softcrypto/CpuFeatures.h"

// Ours as it runs, ours forced onto the portable code, and OpenSSL's.
inline constexpr const char* kOurs = "ours";
inline constexpr const char* kPortable = "portable";
inline constexpr const char* kOpenSsl = "openssl";

inline std::vector<std::uint8_t> BenchInput(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return data;
}

// Registers "<algorithm>/<implementation>" at 16 B, 1 KiB and 1 MiB; body runs the
// measured loop for one input size.
template <class Body>
void RegisterSized(const std::string& algorithm, const char* implementation, Body body) {
    benchmark::RegisterBenchmark(
        (algorithm + "/" + implementation).c_str(),
        [body](benchmark::State& state) {
            const auto size = static_cast<std::size_t>(state.range(0));
            body(state, size);
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
        })
        ->Arg(16)
        ->Arg(1024)
        ->Arg(1 << 20);
}

// Runs a body on the portable code only.
template <class Body>
auto OnPortableCode(Body body) {
    return [body](benchmark::State& state, std::size_t size) {
        ForcePortableCrypto(true);
        body(state, size);
        ForcePortableCrypto(false);
    };
}

void RegisterHashBenchmarks();
void RegisterCipherBenchmarks();
void RegisterRsaBenchmarks();
