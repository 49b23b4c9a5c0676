// Names that no other key or program will choose: random (version 4) UUIDs in their text
// form, as the names of keys made without a label.
#pragma once

#include <cstddef>

#include "platform/StatusCode.h"

// 36 characters, lower-case hexadecimal digits in groups of 8-4-4-4-12, and a terminator.
inline constexpr std::size_t kUuidTextSize = 37;

// QXR_FAILED when the kernel cannot give random bytes.
QXR NewUuidText(char (&text)[kUuidTextSize]);
