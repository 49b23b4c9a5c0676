// Log lines of the SKF library, with the source position of the line that writes them.
// Arguments are evaluated only for a line that is written; without the library's channel
// (before the load, after the unload) nothing is written.
#pragma once

#include <cstdint>

#include "platform/Log.h"
#include "skf/frame/SKFLibrary.h"

#define SKF_LOG_AT(file, line, level, ...)                                        \
    do {                                                                          \
        CLogChannel* skfLogChannel_ = SKFLogChannel();                            \
        if (skfLogChannel_ && skfLogChannel_->BeginLine((level), (line), (file))) \
            skfLogChannel_->PrintLine(__VA_ARGS__);                               \
    } while (0)

#define SKF_LOG(level, ...) SKF_LOG_AT(__FILE__, __LINE__, level, __VA_ARGS__)

// Handles and pointers print their low 32 bits.
inline std::uint32_t LogHandle(const void* handle) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}
inline std::uint32_t LogHandle(std::uintptr_t handle) { return static_cast<std::uint32_t>(handle); }
