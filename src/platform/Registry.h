// The registry stand-in: typed values under case-insensitive key paths, one file per
// hive. HKEY_LOCAL_MACHINE lives under /etc/qxk40652, HKEY_CURRENT_USER under the user's
// configuration folder; QXK_REGISTRY_ROOT moves both, except in a privileged process
// (platform/EnvironmentPath.h). Writes are atomic and serialised across processes, so
// readers never see half a value and writers never lose keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinError.h"

enum class RegHive { LocalMachine, CurrentUser };

enum RegType : std::uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
};

// A value as the registry keeps it: its type and its bytes (strings with their
// terminating NUL, a DWORD little-endian, a multi-string NUL-separated and double-NUL
// terminated).
struct RegValue {
    RegType type = REG_NONE;
    std::vector<std::uint8_t> data;

    static RegValue String(std::string_view text);
    static RegValue Dword(std::uint32_t number);
    static RegValue MultiString(const std::vector<std::string>& items);
    static RegValue Binary(std::vector<std::uint8_t> bytes);

    // Each answers false when the value is of another type or malformed.
    bool AsString(std::string* text) const;
    bool AsDword(std::uint32_t* number) const;
    bool AsMultiString(std::vector<std::string>* items) const;

    bool operator==(const RegValue&) const = default;
};

struct RegNamedValue {
    std::string name;
    RegValue value;
};

// An open key: the hive and the path it was opened by. Answers are Windows error values.
class CRegKey {
public:
    static long Open(RegHive hive, std::string_view path, CRegKey* key);
    // Opens the key, creating it and its parents when absent.
    static long Create(RegHive hive, std::string_view path, CRegKey* key);

    long QueryValue(std::string_view name, RegValue* value) const;
    long QueryString(std::string_view name, std::string* text) const;
    long QueryDword(std::string_view name, std::uint32_t* number) const;
    long SetValue(std::string_view name, const RegValue& value) const;
    long DeleteValue(std::string_view name) const;
    long EnumValues(std::vector<RegNamedValue>* values) const;
    // The names of the direct subkeys.
    long EnumSubKeys(std::vector<std::string>* names) const;
    long DeleteSubKeyTree(std::string_view subKey) const;

    RegHive Hive() const { return m_hive; }
    const std::string& Path() const { return m_path; }

private:
    RegHive m_hive = RegHive::CurrentUser;
    std::string m_path;
};

// The file that holds a hive; empty when the current user has no place for one.
std::string RegistryHiveFile(RegHive hive);
