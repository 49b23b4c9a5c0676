// Finding keys in smart-card readers: the readers PC/SC lists whose names the filter
// accepts and that hold a card.
#pragma once

#include <cstdint>

#include "device/DeviceRecords.h"
#include "device/transports/PcscContext.h"
#include "platform/StatusCode.h"

// The reader probe of the enumeration, on the process's shared context: zeroes names (max
// entries) and fills it with the names of the matching readers that hold a card, in the
// service's order. No service, or no reader: 0 and no names. QXR_INVALID_PARAM without
// names; QXR_FAILED when no context can be had or the listing fails three times.
QXR EnumCCIDReaders(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                    bool extended);
// The same on a given context.
QXR EnumCCIDReaders(CPcscContext& context, char (*names)[kMaxDevicePath], std::uint32_t max,
                    std::uint32_t* count, bool extended);
