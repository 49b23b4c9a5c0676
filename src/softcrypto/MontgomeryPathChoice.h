// Which way of multiplying is faster on this machine for exponentiations modulo a modulus
// of a given length: the scalar kernels or the vector unit (AVX-512 IFMA). One product at
// a time, as in an exponentiation alone, the vector unit waits on its own results and
// may lose; two side by side, as in the two halves of an RSA private operation, it may
// win. Decided once per length in 64-bit limbs and kind, at first use, by timing a short
// chain of squares each way on a made-up modulus.
#pragma once

#include <cstddef>

enum class MontgomeryWork {
    Single,  // one exponentiation at a time
    Pair,    // two of one length side by side
};

// True when the vector unit is in use (CpuFeatureInUse) and was measured faster for
// moduli of modulusBits bits (at most 2048) and this kind of work.
bool VectorUnitFaster(std::size_t modulusBits, MontgomeryWork work);
