// The key's serial-number record, its answer to the identity query: TLVs in any order, among
// them the serial number (8 or 16 bytes) and an identity text whose hexadecimal number after
// its first '#' is the customer identifier.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/StatusCode.h"

// The serial number, in hexadecimal text (room for 33 characters), and the customer
// identifier; either may be null. The walk goes on until every value asked for was found,
// so the serial is never reported without being written. QXR_INVALID_DATA when the record
// cannot be walked or lacks a value asked for.
QXR ParseSerialRecord(const std::vector<std::uint8_t>& record, char* serial,
                      std::uint16_t* customerId);
