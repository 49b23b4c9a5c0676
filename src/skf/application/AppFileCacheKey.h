// Where the shared file caches keep the files of an application: the key's serial number
// and the application's DF.
#pragma once

#include <cstdint>

// The longest serial number text the caches take.
inline constexpr std::uint32_t kAppFileSerialRoom = 33;

struct AppFileCacheKey {
    char serial[kAppFileSerialRoom + 1] = {};
    std::uint32_t length = 0;
    std::uint16_t appId = 0;  // 0 once the application is closed
};
