// The names that stand for a container's root-certificate file: a container name followed by
// "Cert0", 21 characters or more, the suffix in any case. A shorter name is an ordinary file.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

inline constexpr char kRootCertSuffix[] = "Cert0";
inline constexpr std::size_t kRootCertSuffixLength = sizeof(kRootCertSuffix) - 1;
inline constexpr std::size_t kMinRootCertNameLength = 21;

inline bool IsRootCertFileName(std::string_view name) {
    if (name.size() < kMinRootCertNameLength) return false;
    const std::string_view suffix = name.substr(name.size() - kRootCertSuffixLength);
    return std::equal(suffix.begin(), suffix.end(), kRootCertSuffix, [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
    });
}

// The container a root-certificate name stands for.
inline std::string RootCertContainerName(std::string_view name) {
    return std::string(name.substr(0, name.size() - kRootCertSuffixLength));
}
