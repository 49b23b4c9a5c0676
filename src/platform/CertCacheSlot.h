// A slot of a certificate cache file: 2048 bytes holding one DER certificate from its first
// byte, zeros after it, and the certificate's class in the slot's last byte (0 in files that
// did not keep it: a user certificate).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/StatusCode.h"

inline constexpr std::size_t kCertCacheSlotSize = 2048;
inline constexpr std::size_t kCertCacheMaxSlots = 100;
inline constexpr std::size_t kCertCacheMaxDerLength = kCertCacheSlotSize - 1;

using CertCacheSlot = std::array<std::uint8_t, kCertCacheSlotSize>;

struct CertCacheRecord {
    std::vector<std::uint8_t> der;
    std::uint32_t certClass = 0;

    bool operator==(const CertCacheRecord&) const = default;
};

// The length of the DER SEQUENCE that starts the bytes, header included, read from its
// header; 0 when the bytes start with no SEQUENCE or hold less than it.
std::size_t DerSequenceLength(std::span<const std::uint8_t> bytes);

// QXR_INVALID_DATA when the bytes start with no DER SEQUENCE, QXR_DATA_LEN_RANGE when the
// certificate does not fit a slot. Bytes after the SEQUENCE are left out.
QXR EncodeCertCacheSlot(std::span<const std::uint8_t> der, std::uint32_t certClass,
                        CertCacheSlot* slot);

// nullopt for a slot that holds no certificate or an unknown class.
std::optional<CertCacheRecord> DecodeCertCacheSlot(std::span<const std::uint8_t> slot);
