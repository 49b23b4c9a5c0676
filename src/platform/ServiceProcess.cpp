/*
 * Decides once, from the environment, whether any display or Qt platform variable is set.
 */
#include "platform/ServiceProcess.h"

#include <cstdlib>

namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty value counts as unset.
    return value && *value;
}

}  // namespace

bool IsServiceProcess() {
    static const bool serviceProcess =
        !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY") && !IsSet("QT_QPA_PLATFORM");
    return serviceProcess;
}
