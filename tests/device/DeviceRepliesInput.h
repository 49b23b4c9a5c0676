// The device object's readers of what the key answers its information and identity
// queries, of files read in blocks, public key files and a key pair's items, driven over a
// transport whose answers the bytes script; and the exchange below them: the resend on a
// wrong length and the collection of a long answer.
#pragma once

#include <cstddef>
#include <cstdint>

// False when a query answers text unterminated, or a query or exchange that succeeded hands
// out more than the room it was given.
bool ReadDeviceRepliesInput(const std::uint8_t* data, std::size_t size);
