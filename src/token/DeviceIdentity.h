// Which keys the token layer accepts: the customer identifier of the product build, and
// the format of the key.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

// The customer identifier a key must report with its serial number.
std::uint16_t ExpectedCustomerID();
bool CheckCustomerID(std::uint16_t customerId);
