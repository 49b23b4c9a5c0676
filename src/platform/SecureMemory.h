// Wiping secrets: memory that held a key, a PIN or a hash state of either is cleared with
// a write the compiler may not drop.
#pragma once

#include <cstddef>

void SecureZeroMemory(void* data, std::size_t size);
