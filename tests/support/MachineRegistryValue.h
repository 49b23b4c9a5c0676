// A value of HKEY_LOCAL_MACHINE as the registry stand-in holds it, for tests that check what
// was written there.
#pragma once

#include <string>

#include "platform/Registry.h"

// The value, or a value of type REG_NONE when the key or the value is missing.
inline RegValue MachineRegistryValue(const std::string& path, const char* name) {
    CRegKey key;
    RegValue value;
    if (CRegKey::Open(RegHive::LocalMachine, path, &key) == ERROR_SUCCESS)
        key.QueryValue(name, &value);
    return value;
}
