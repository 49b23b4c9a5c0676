// A configuration library that switches the token manager's cross-process lock off.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void QX_GetProductionConfig(void* record) {
    static_cast<std::uint32_t*>(record)[0] = 1;
}
