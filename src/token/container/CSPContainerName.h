// The names under which a container's certificate is registered for the CSP side.
#pragma once

#include <cstdint>

// The provider under which the certificates of the containers are registered.
inline constexpr char kCSPProviderName[] = "Tavrimon QXK40652 CSP V1.0";

// Writes "\\@<slot id>\<container name>" into out, cut to outLength with its terminator.
// Answers the length of the whole name (outLength or more when it was cut), or -1 for a
// null name or a null out with room.
int FormatCSPContainerName(char* out, std::uint32_t outLength, std::uint32_t slotId,
                           const char* containerName);
