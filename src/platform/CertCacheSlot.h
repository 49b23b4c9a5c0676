// A slot of a certificate cache file: 2048 bytes holding one DER certificate from its first
// byte and zeros after it. The certificate's class is kept beside the slots; files written
// before kept it in the slot's last byte, which a shorter certificate leaves free (0 there:
// a user certificate).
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
QXR EncodeCertCacheSlot(std::span<const std::uint8_t> der, CertCacheSlot* slot);

// The class kept beside the slot, kCertClassNotKept when there is none (older files).
// nullopt for a slot that holds no certificate or an unknown class.
inline constexpr std::uint8_t kCertClassNotKept = 0;
std::optional<CertCacheRecord> DecodeCertCacheSlot(std::span<const std::uint8_t> slot,
                                                   std::uint8_t keptClass);
