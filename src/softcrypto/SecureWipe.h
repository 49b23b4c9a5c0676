// Overwrites secrets with zeros in a way the optimiser may not drop.
#pragma once

#include <cstddef>
#include <cstring>

inline void SecureWipe(void* buffer, std::size_t length) {
    if (length) explicit_bzero(buffer, length);
}
