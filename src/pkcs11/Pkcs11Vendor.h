// Vendor values of the key's own algorithms, beside the standard PKCS#11 values; the
// token model defines them.
#pragma once

#include "pkcs11/Pkcs11Types.h"
#include "token/objects/QXPkcs11Vendor.h"
