// Software cryptography: what the other folders include of src/softcrypto.
#pragma once

#include "softcrypto/AlgorithmId.h"
#include "softcrypto/CpuFeatures.h"
#include "softcrypto/DerivationSeed.h"
#include "softcrypto/DigestInfo.h"
#include "softcrypto/ISoftAsymCrypt.h"
#include "softcrypto/KeyDerivation.h"
#include "softcrypto/Pkcs1V15.h"
#include "softcrypto/RsaKeyConsistency.h"
#include "softcrypto/RsaPrivateExponent.h"
#include "softcrypto/Sm2Curve.h"
#include "softcrypto/SoftHash.h"
#include "softcrypto/SoftRsaKey.h"
#include "softcrypto/SoftSymm.h"
#include "softcrypto/StdKeyTlv.h"
#include "softcrypto/SystemRandom.h"
