/*
 * Builds the CSP-side container name from a slot id and a name, following snprintf's length rules.
 */
#include "token/container/CSPContainerName.h"

#include <cstdio>

int FormatCSPContainerName(char* out, std::uint32_t outLength, std::uint32_t slotId,
                           const char* containerName) {
    if (!containerName || (!out && outLength != 0)) return -1;
    return std::snprintf(out, outLength, "\\\\@%u\\%s", slotId, containerName);
}
