// Software cryptography: what the other folders include of src/softcrypto.
#pragma once

#include "softcrypto/AlgorithmId.h"
#include "softcrypto/CpuFeatures.h"
#include "softcrypto/DerivationSeed.h"
#include "softcrypto/KeyDerivation.h"
#include "softcrypto/SoftHash.h"
#include "softcrypto/SoftSymm.h"
