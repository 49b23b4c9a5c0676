// One certificate of a certificate store with its properties, and the file that keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr std::uint32_t PROV_RSA_FULL = 1;
inline constexpr std::uint32_t AT_KEYEXCHANGE = 1;
inline constexpr std::uint32_t AT_SIGNATURE = 2;

// Where the certificate's private key lives: a container of a key provider.
struct CertKeyProvInfo {
    std::string containerName;
    std::string providerName;
    std::uint32_t providerType = 0;
    std::uint32_t flags = 0;
    std::uint32_t keySpec = 0;

    bool operator==(const CertKeyProvInfo&) const = default;
};

struct CertStoreEntry {
    std::vector<std::uint8_t> der;
    std::optional<CertKeyProvInfo> keyProvInfo;

    bool operator==(const CertStoreEntry&) const = default;
};

// The file: "QXCS", a 32-bit version, then elements of a 32-bit property id, a 32-bit
// length and the bytes, all numbers little-endian. The certificate is element 32; the
// key-provider information is element 2: type, flags, key kind, then the container and the
// provider name each as a 32-bit length and UTF-8 text.
std::vector<std::uint8_t> SerialiseCertStoreEntry(const CertStoreEntry& entry);

// nullopt when the bytes are not an entry file. Elements of other ids are skipped.
std::optional<CertStoreEntry> ParseCertStoreEntry(std::span<const std::uint8_t> bytes);
