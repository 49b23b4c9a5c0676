// In-memory form of one registry hive and its text file format.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

// Folds ASCII letters to lower case: key paths and value names match without regard to case.
std::string RegFoldCase(std::string_view text);

// Trims separators and collapses repeated backslashes; "" is the hive's root.
std::string RegNormalisePath(std::string_view path);

struct RegHiveKey {
    std::string path;  // as first created
    std::vector<RegNamedValue> values;

    RegNamedValue* Find(std::string_view name);
};

class CRegHive {
public:
    RegHiveKey* Find(std::string_view path);
    RegHiveKey& Create(std::string_view path);  // with its parents
    std::vector<std::string> SubKeyNames(std::string_view path) const;
    // Removes the key and everything below it; false when it did not exist.
    bool DeleteTree(std::string_view path);

    std::string Serialise() const;
    // Parses a hive file; nullopt when the text is not a hive file.
    static std::optional<CRegHive> Parse(std::string_view text);

private:
    std::map<std::string, RegHiveKey> m_keys;  // by folded path
};
