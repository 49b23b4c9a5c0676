// Software cryptography: what the other folders include of src/softcrypto.
#pragma once

#include "softcrypto/AlgorithmId.h"
#include "softcrypto/DigestInfo.h"
#include "softcrypto/ISoftAsymCrypt.h"
#include "softcrypto/Pkcs1V15.h"
#include "softcrypto/RsaPrivateExponent.h"
#include "softcrypto/SoftRsaKey.h"
#include "softcrypto/SystemRandom.h"
