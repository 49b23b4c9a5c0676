// The readers of bytes a plugged-in key sends, over arbitrary bytes, for the seed test and
// the fuzz target alike: the HID report descriptor, the response frame of the HID and
// USB-disk transports, the SD answer block, the file information and room replies of both
// command builder generations, the receive paths of the HID, PC/SC and USB-disk transports,
// and the device's information and identity replies. The first byte picks the reader, the
// rest is its input.
#pragma once

#include <cstddef>
#include <cstdint>

// False when a reader answers what no input may give: a report table beyond its limits or
// naming a report it does not hold, reply data beyond the frame or the caller's buffer,
// an SD answer whose data the exchange would take from outside the block, and what the
// exchange and reply readers promise (TransportExchangeInput.h, DeviceRepliesInput.h).
bool ReadDeviceBytesInput(const std::uint8_t* data, std::size_t size);
