// Software cryptography: what the other folders include of src/softcrypto.
#pragma once

#include "softcrypto/AlgorithmId.h"
