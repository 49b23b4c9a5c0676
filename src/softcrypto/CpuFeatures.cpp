#include "softcrypto/CpuFeatures.h"

#include <cpuid.h>

#include <atomic>

namespace {

std::atomic<bool> g_bForcePortable{false};

// AVX registers are usable only when the OS saves them: OSXSAVE set and XCR0 holding
// the SSE and AVX state bits.
bool OsSavesYmm(unsigned leaf1Ecx) {
    if (!(leaf1Ecx & bit_OSXSAVE)) return false;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    return (xcr0Low & 6) == 6;
}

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
    const unsigned ecx1 = ecx;
    const bool ssse3 = ecx & bit_SSSE3;
    const bool sse41 = ecx & bit_SSE4_1;
    unsigned features = 0;
    if ((ecx & bit_AES) && ssse3 && sse41) features |= CPU_FEATURE_AESNI;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        if ((ebx & bit_SHA) && ssse3 && sse41) features |= CPU_FEATURE_SHANI;
        if ((ebx & bit_AVX2) && (ebx & bit_BMI) && (ebx & bit_BMI2) && OsSavesYmm(ecx1))
            features |= CPU_FEATURE_AVX2_BMI2;
        const bool avx512 = (ebx & bit_AVX512F) && (ecx1 & bit_OSXSAVE) && SystemSavesAvx512State();
        if (avx512 && (ebx & bit_AVX512IFMA)) features |= CPU_FEATURE_AVX512IFMA;
        if (avx512 && (ebx & bit_AVX512VL)) features |= CPU_FEATURE_AVX512VL;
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
