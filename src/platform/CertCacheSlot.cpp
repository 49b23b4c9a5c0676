/*
 * Converts between a DER certificate and a fixed cache slot. The length is read from the SEQUENCE
 * header alone, and the class comes from the class file or else from the slot's last byte.
 */
#include "platform/CertCacheSlot.h"

#include <algorithm>

#include "platform/Certificate.h"

namespace {

constexpr std::uint8_t kSequenceTag = 0x30;
constexpr std::size_t kOlderClassOffset = kCertCacheSlotSize - 1;

}  // namespace

std::size_t DerSequenceLength(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != kSequenceTag) return 0;
    std::size_t length = 0;
    if (bytes[1] < 0x80) {
        length = bytes[1] + 2u;
    } else if (bytes[1] == 0x81 && bytes.size() >= 3) {
        length = bytes[2] + 3u;
    } else if (bytes[1] == 0x82 && bytes.size() >= 4) {
        // Only the short form and the one- and two-byte long forms are read. For 30 82 04 D2 the
        // length is 4*256 + 0xD2 + 4 = 1238; any other form gives 0.
        length = bytes[2] * 256u + bytes[3] + 4u;
    }
    return length <= bytes.size() ? length : 0;
}

QXR EncodeCertCacheSlot(std::span<const std::uint8_t> der, CertCacheSlot* slot) {
    std::size_t length = DerSequenceLength(der);
    if (length == 0) return QXR_INVALID_DATA;
    if (length > kCertCacheSlotSize) return QXR_DATA_LEN_RANGE;
    slot->fill(0);
    std::copy_n(der.begin(), length, slot->begin());
    return QXR_OK;
}

std::optional<CertCacheRecord> DecodeCertCacheSlot(std::span<const std::uint8_t> slot,
                                                   std::uint8_t keptClass) {
    if (slot.size() != kCertCacheSlotSize) return std::nullopt;
    std::size_t length = DerSequenceLength(slot);
    if (length == 0) return std::nullopt;
    std::uint8_t certClass = keptClass;
    // The last byte is a class only when the certificate ends before it. A 2048-byte certificate
    // fills that byte, so the slot counts as a user certificate.
    if (certClass == kCertClassNotKept && length <= kOlderClassOffset)
        certClass = slot[kOlderClassOffset];
    if (certClass == 0) certClass = CERT_CLASS_USER;
    if (certClass != CERT_CLASS_USER && certClass != CERT_CLASS_AUTHORITY) return std::nullopt;
    return CertCacheRecord{{slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(length)},
                           certClass};
}
