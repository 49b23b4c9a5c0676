// Random bytes from the kernel's generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/StatusCode.h"

// Fills length bytes; QXR_FAILED when the kernel cannot deliver them.
QXR FillSystemRandom(std::uint8_t* buffer, std::size_t length);

// Where key generation and padding take their random bytes; tests substitute a source.
using RandomSource = QXR (*)(std::uint8_t* buffer, std::size_t length);
