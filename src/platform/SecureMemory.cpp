/*
 * Wipes memory with explicit_bzero; a null pointer or zero size is skipped.
 */
#include "platform/SecureMemory.h"

#include <string.h>

void SecureZeroMemory(void* data, std::size_t size) {
    if (data && size) ::explicit_bzero(data, size);
}
