// Which keys the token layer accepts: the customer identifier of the product build, and
// the format of the key.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

// The customer identifier a key must report with its serial number.
std::uint16_t ExpectedCustomerID();
bool CheckCustomerID(std::uint16_t customerId);

// Opens the key at path and checks its customer identifier and its format record (which
// goes into the format-info cache). Sets *pkcs11 and *csp to 1 for the interfaces the key
// was formatted for and leaves them alone otherwise. QXR_NOT_SUPPORTED for a key of
// another customer or one formatted for neither interface, QXR_DEVICE_NOT_FORMATTED for
// an unformatted key.
QXR CheckDeviceSupportPKCS11AndCSP(const char* devicePath, int* pkcs11, int* csp);
