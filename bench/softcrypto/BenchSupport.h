// What the software cryptography benchmarks share: the input sizes, the names of the
// implementations compared and the registration of one benchmark per implementation.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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

// The aggregate the ratio table reads: the fastest repetition, the least disturbed one
// on a busy machine.
inline constexpr const char* kFastest = "min";

inline double Fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

// The algorithms in the order they were registered, the order of the ratio table.
inline std::vector<std::string>& RegisteredAlgorithms() {
    static std::vector<std::string> algorithms;
    return algorithms;
}

// Registers "<algorithm>/<implementation>" at 16 B, 1 KiB and 1 MiB; body runs the
// measured loop for one input size.
template <class Body>
void RegisterSized(const std::string& algorithm, const char* implementation, Body body) {
    auto& algorithms = RegisteredAlgorithms();
    if (std::find(algorithms.begin(), algorithms.end(), algorithm) == algorithms.end())
        algorithms.push_back(algorithm);
    benchmark::RegisterBenchmark(
        (algorithm + "/" + implementation).c_str(),
        [body](benchmark::State& state) {
            const auto size = static_cast<std::size_t>(state.range(0));
            body(state, size);
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
        })
        ->Arg(16)
        ->Arg(1024)
        ->Arg(1 << 20)
        ->ComputeStatistics(kFastest, Fastest);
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
