// The PKCS#11 library: what the other folders include of src/pkcs11.
#pragma once

#include "pkcs11/Pkcs11Types.h"
#include "pkcs11/Pkcs11Vendor.h"
#include "platform/InProcessSharedPreference.h"

// The library's own login-state store, for another library loaded in the same process
// that is to share it. The store stays owned by this library.
extern "C" __attribute__((visibility("default"))) IInProcessSharedPreference* GetIPSP();
