// The Montgomery arithmetic of the modulus an engine used last, kept for its next
// operation: setting it up (R^2 mod n by long division) costs a fifth of a 1024-bit
// public operation. It is set up anew for any other modulus, and when the processor path
// it was set up for is no longer the one in use (CpuFeatures.h).
#pragma once

#include "softcrypto/BigNum.h"
#include "softcrypto/Montgomery.h"

class CMontgomeryCache {
public:
    // The arithmetic of modulus; null for a modulus CMontgomery cannot serve.
    CMontgomery* For(const CBigNum& modulus);

private:
    CBigNum m_modulus;  // the modulus m_arithmetic serves; zero while it serves none
    bool m_bVectorUnitInUse = false;
    CMontgomery m_arithmetic;
};
