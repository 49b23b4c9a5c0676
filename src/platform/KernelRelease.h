// The version at the head of the kernel's release text, as uname reports it
// ("6.1.0-18-amd64": 6, 1, 0).
#pragma once

#include <string_view>

struct KernelVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
};

// The dot-separated decimal numbers at the head of release; reading stops at the first
// that is missing or does not fit an int, which stays 0 with those after it.
KernelVersion ParseKernelRelease(std::string_view release);
