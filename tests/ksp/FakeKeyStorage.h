// The fake implementation library that tests put beside the provider shell: its
// GetKeyStorageInterface hands back, as the function table, a record of what it was given.
#pragma once

#include <cstdint>

struct FakeKeyStorageTable {
    const char16_t* providerName;
    const void* tableOut;  // where the table was to go
    std::uint32_t flags;
};

// The fake's answer, none of the shell's own.
inline constexpr std::int32_t kFakeKeyStorageStatus = 0x0ACE5EED;
