// The lists a caller prepares for the pickers of CreateSafeUI, in the caller's memory and
// laid out byte for byte as its callers have them: names are UTF-8 and zero-terminated,
// certificate texts UTF-16LE of at most 32 units, times FILETIME values (little-endian
// counts of 100 ns since 1601-01-01 UTC). The pickers read only the first count entries.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kSafeUIMaxEntries = 255;

// The context of type 5.
struct SafeUIDeviceList {
    std::uint8_t count;
    char names[kSafeUIMaxEntries][64];
};
static_assert(offsetof(SafeUIDeviceList, names) == 1 && sizeof(SafeUIDeviceList::names[0]) == 64);

enum SafeUICertUsage : std::uint32_t {
    SAFEUI_CERT_EXCHANGE = 1,
    SAFEUI_CERT_SIGNATURE = 2,
    SAFEUI_CERT_BOTH = 3,
};

struct SafeUICertDescriptor {
    std::uint8_t issuer[64];   // UTF-16LE
    std::uint8_t subject[64];  // UTF-16LE
    std::uint8_t notBefore[8];
    std::uint8_t notAfter[8];
    std::uint32_t usage;  // SafeUICertUsage
    std::uint8_t padding[4];
};
static_assert(sizeof(SafeUICertDescriptor) == 152);
static_assert(offsetof(SafeUICertDescriptor, subject) == 64);
static_assert(offsetof(SafeUICertDescriptor, notBefore) == 128);
static_assert(offsetof(SafeUICertDescriptor, notAfter) == 136);
static_assert(offsetof(SafeUICertDescriptor, usage) == 144);

// One container of the key and its two certificates.
struct SafeUICertEntry {
    char container[65];
    std::uint8_t present[2];  // 1 when the certificate is there
    std::uint8_t padding;
    SafeUICertDescriptor certificates[2];
    std::uint8_t unread[156];
};
static_assert(sizeof(SafeUICertEntry) == 528);
static_assert(offsetof(SafeUICertEntry, present) == 65);
static_assert(offsetof(SafeUICertEntry, certificates) == 68);
static_assert(offsetof(SafeUICertEntry, certificates[1]) == 220);

// The context of type 6.
struct SafeUICertList {
    std::uint8_t count;
    std::uint8_t padding[3];
    SafeUICertEntry entries[kSafeUIMaxEntries];
};
static_assert(offsetof(SafeUICertList, entries) == 4);
