// Whether the test runs in the sanitizer build (the address and undefined-behaviour
// sanitizers), whose runtime some rows cannot run beside.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
