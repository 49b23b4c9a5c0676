// The processor extensions the software cryptography uses when present: AES-NI for AES,
// the SHA extensions for SHA-1 and SHA-256, AVX2 with BMI1/BMI2 (three-operand rotates
// and and-not) for SM3, SHA-512 and MD5, AVX-512VL (rotates and three-way logic on 256-bit
// registers) for the SHA-512 schedule, AVX-512 IFMA (52-bit multiply-add) for the RSA
// exponentiation. They are found once with CPUID; the
// portable code runs where they are missing, or everywhere once forced (tests and
// benchmarks compare both paths).
#pragma once

enum CpuFeature : unsigned {
    CPU_FEATURE_AESNI = 1u << 0,
    CPU_FEATURE_SHANI = 1u << 1,
    CPU_FEATURE_AVX2_BMI2 = 1u << 2,   // AVX2 usable by the OS, BMI1 and BMI2
    CPU_FEATURE_AVX512IFMA = 1u << 3,  // with AVX-512F, and the system saving its registers
    CPU_FEATURE_AVX512VL = 1u << 4,    // with AVX-512F, and the system saving its registers
};

// The extensions the processor has (CPU_FEATURE_* bits), whether in use or not.
unsigned CpuFeaturesPresent();

// True when the extension is present and the portable code is not forced.
bool CpuFeatureInUse(CpuFeature feature);

// Makes every later hash compression, key set-up and RSA exponentiation set-up use the
// portable code (true) or the extensions again (false). A cipher key keeps the path it was
// set up with.
void ForcePortableCrypto(bool force);
