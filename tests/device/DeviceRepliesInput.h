// The device object's readers of what the key answers its information and identity
// queries, driven over a transport whose answers the bytes script, and the exchange below
// them: the resend on a wrong length and the collection of a long answer.
#pragma once

#include <cstddef>
#include <cstdint>

// False when a query answers text beyond its buffer or unterminated, or an exchange that
// succeeded hands out more than the room it was given.
bool ReadDeviceRepliesInput(const std::uint8_t* data, std::size_t size);
