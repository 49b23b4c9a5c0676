#include "softcrypto/CpuFeatures.h"

#include <cpuid.h>

#include <atomic>

namespace {

std::atomic<bool> g_bForcePortable{false};

// Whether the system saves the AVX-512 registers (opmask, and all 32 ZMM in full) and the
// SSE and AVX state beneath them across context switches.
bool SystemSavesAvx512State() {
    constexpr unsigned kAvx512State = 0xE6;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & kAvx512State) == kAvx512State;
}

unsigned DetectFeatures() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    const bool ssse3 = ecx & bit_SSSE3;
    const bool sse41 = ecx & bit_SSE4_1;
    const bool osxsave = ecx & bit_OSXSAVE;
    unsigned features = 0;
    if ((ecx & bit_AES) && ssse3 && sse41) features |= CPU_FEATURE_AESNI;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        if ((ebx & bit_SHA) && ssse3 && sse41) features |= CPU_FEATURE_SHANI;
        if ((ebx & bit_BMI) && (ebx & bit_BMI2)) features |= CPU_FEATURE_BMI2;
        if ((ebx & bit_AVX512F) && (ebx & bit_AVX512IFMA) && osxsave && SystemSavesAvx512State())
            features |= CPU_FEATURE_AVX512IFMA;
    }
    return features;
}

}  // namespace

unsigned CpuFeaturesPresent() {
    static const unsigned features = DetectFeatures();
    return features;
}

bool CpuFeatureInUse(CpuFeature feature) {
    return (CpuFeaturesPresent() & feature) && !g_bForcePortable.load(std::memory_order_relaxed);
}

void ForcePortableCrypto(bool force) { g_bForcePortable.store(force, std::memory_order_relaxed); }
