/*
 * Compares a key's customer identifier with the one fixed by the build.
 */
#include "token/DeviceIdentity.h"

// Guards the conversion to uint16_t in ExpectedCustomerID.
static_assert(QXK_CUSTOMER_ID >= 0 && QXK_CUSTOMER_ID <= 0xFFFF,
              "QXK_CUSTOMER_ID is a 16-bit customer identifier");

std::uint16_t ExpectedCustomerID() { return QXK_CUSTOMER_ID; }

bool CheckCustomerID(std::uint16_t customerId) { return customerId == ExpectedCustomerID(); }
