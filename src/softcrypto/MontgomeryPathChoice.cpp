#include "softcrypto/MontgomeryPathChoice.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "softcrypto/CpuFeatures.h"
#include "softcrypto/MontgomeryIfma.h"
#include "softcrypto/MontgomeryKernels.h"

namespace {

constexpr std::size_t kMaxScalarLimbs = 32;
// Squares per timed chain and chains per way: the fastest chain of each way counts, the
// least disturbed on a busy machine.
constexpr std::size_t kChainSquares = 24;
constexpr int kChains = 7;

enum Decision : std::uint8_t { DECISION_UNKNOWN, DECISION_SCALAR, DECISION_VECTOR };

// Indexed by the scalar limb count less one and the kind of work.
std::array<std::array<std::atomic<std::uint8_t>, 2>, kMaxScalarLimbs> g_decisions{};

using Clock = std::chrono::steady_clock;

template <class Body>
Clock::duration Timed(Body body) {
    const Clock::time_point start = Clock::now();
    body();
    return Clock::now() - start;
}

// count scalar squares in a chain modulo 2^(64 limbs) - 1, from its value less 2.
void RunScalarSquares(std::size_t limbs, std::size_t count) {
    std::array<std::uint64_t, kMaxScalarLimbs> modulus;
    std::array<std::uint64_t, kMaxScalarLimbs> value;
    std::array<std::uint64_t, 2 * kMaxScalarLimbs> scratch;
    modulus.fill(~std::uint64_t{0});
    value = modulus;
    value[0] -= 2;
    const MontgomeryKernels kernels = SelectMontgomeryKernels(limbs);
    const std::uint64_t inverse = MontgomeryInverse(modulus[0]);
    for (std::size_t i = 0; i < count; ++i)
        kernels.Square(value.data(), value.data(), modulus.data(), inverse, limbs, scratch.data());
}

bool MeasureVectorUnitFaster(std::size_t modulusBits, MontgomeryWork work) {
    const std::size_t scalarLimbs = (modulusBits + 63) / 64;
    const std::size_t vectorLimbs = (modulusBits + 2 + 51) / 52;
    const bool pair = work == MontgomeryWork::Pair;
    const auto runScalar = [&] {
        RunScalarSquares(scalarLimbs, pair ? 2 * kChainSquares : kChainSquares);
    };
    const auto runVector = [&] {
        CIfmaMontgomery::RunTrialSquares(vectorLimbs, pair, kChainSquares);
    };
    Clock::duration scalar = Clock::duration::max();
    Clock::duration vector = Clock::duration::max();
    // The ways take turns, so that a burst of load elsewhere falls on both.
    for (int chain = 0; chain < kChains; ++chain) {
        scalar = std::min(scalar, Timed(runScalar));
        vector = std::min(vector, Timed(runVector));
    }
    return vector < scalar;
}

}  // namespace

bool VectorUnitFaster(std::size_t modulusBits, MontgomeryWork work) {
    if (!CpuFeatureInUse(CPU_FEATURE_AVX512IFMA) || modulusBits < 2 ||
        modulusBits > 64 * kMaxScalarLimbs)
        return false;
    std::atomic<std::uint8_t>& decision =
        g_decisions[(modulusBits + 63) / 64 - 1][work == MontgomeryWork::Pair ? 1 : 0];
    std::uint8_t known = decision.load(std::memory_order_relaxed);
    if (known == DECISION_UNKNOWN) {
        // Two threads measuring at once reach the same decision, or one as good.
        known = MeasureVectorUnitFaster(modulusBits, work) ? DECISION_VECTOR : DECISION_SCALAR;
        decision.store(known, std::memory_order_relaxed);
    }
    return known == DECISION_VECTOR;
}
