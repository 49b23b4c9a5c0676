// The receive paths of the transports, each driven through its real device object over a
// port that answers what the bytes script: the HID report polling, the PC/SC exchange with
// its reset recovery, the USB-disk exchange with the pass-through's status handling, and
// the SD polling for an answer block with its reload requests.
#pragma once

#include <cstddef>
#include <cstdint>

// False when an exchange hands out more than the caller's room or than its frame carried,
// changes the reply length on a failure, plans waits beyond its time limit, or (SD) asks
// for more reloads than its reads allow.
bool ReadHidExchangeInput(const std::uint8_t* data, std::size_t size);
bool ReadCcidExchangeInput(const std::uint8_t* data, std::size_t size);
bool ReadUdkExchangeInput(const std::uint8_t* data, std::size_t size);
bool ReadSdExchangeInput(const std::uint8_t* data, std::size_t size);
