// The one translation of internal status codes into PKCS#11 return values.
#pragma once

#include "pkcs11/Pkcs11Types.h"
#include "platform/StatusCode.h"

// Library codes and card status words with a PKCS#11 meaning become that value; every
// other status (CKR_OK, values already chosen as PKCS#11 values, codes without a
// meaning here) is returned unchanged.
CK_RV ConvertUsrvToCKR(QXR status);
