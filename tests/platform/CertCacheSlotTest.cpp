/*
 * Tests the fixed-size slot format of the certificate cache. DerSequenceLength reads a DER
 * SEQUENCE header to find the whole encoded length. EncodeCertCacheSlot copies such a SEQUENCE of
 * up to a full slot and leaves the rest zero, and DecodeCertCacheSlot gives the DER back with a
 * class. That class comes from beside the slot or, given kCertClassNotKept, from the slot's last
 * byte as older files stored it.
 */
#include <gtest/gtest.h>

#include "platform/CertCacheSlot.h"
#include "platform/Certificate.h"

namespace {

// A DER SEQUENCE of the given total length, header included, in the shortest form.
std::vector<std::uint8_t> Sequence(std::size_t total) {
    // Worked headers: total 2 gives 30 00; total 129 leaves 127 content bytes, still the short
    // form 30 7F; total 200 gives 30 81 C5; total 1200 gives 30 82 04 AC.
    std::vector<std::uint8_t> der = {0x30};
    if (total - 2 < 0x80) {
        der.push_back(static_cast<std::uint8_t>(total - 2));
    } else if (total - 3 < 0x100) {
        der.push_back(0x81);
        der.push_back(static_cast<std::uint8_t>(total - 3));
    } else {
        der.push_back(0x82);
        der.push_back(static_cast<std::uint8_t>((total - 4) >> 8));
        der.push_back(static_cast<std::uint8_t>(total - 4));
    }
    // Pads the content with a nonzero byte up to the requested total.
    der.resize(total, 0xA5);
    return der;
}

}  // namespace

TEST(CertCacheSlotTest, HeaderLengthsInEveryForm) {
    const struct {
        std::vector<std::uint8_t> bytes;
        std::size_t length;
    } cases[] = {
        {Sequence(2), 2},
        {Sequence(129), 129},
        {Sequence(200), 200},
        {Sequence(1200), 1200},
        {{0x30, 0x81, 0x05, 1, 2, 3, 4, 5, 6, 7}, 8},  // bytes after the SEQUENCE
        {{0x30, 0x05, 1, 2}, 0},                       // shorter than its header says
        {{0x30, 0x82, 0x01}, 0},                       // header cut
        {{0x30, 0x83, 0x00, 0x00, 0x01, 0}, 0},        // longer length forms
        {{0x31, 0x00}, 0},
        {{0x30}, 0},
        {{}, 0},
    };
    // The answer counts header and content, and zero means no usable SEQUENCE: bytes after it are
    // ignored (ten bytes give 8), while a short body, a cut header, a length form over two bytes,
    // another tag or too little input all give zero.
    for (const auto& c : cases) EXPECT_EQ(DerSequenceLength(c.bytes), c.length) << c.bytes.size();
}

TEST(CertCacheSlotTest, SlotsKeepTheDerUpToTheWholeSlot) {
    // 2048 bytes fill the slot exactly; 2049 no longer fit, as the refusals below show.
    for (std::size_t length : {2u, 300u, 2047u, 2048u}) {
        const auto der = Sequence(length);
        CertCacheSlot slot{};
        ASSERT_EQ(EncodeCertCacheSlot(der, &slot), QXR_OK) << length;
        EXPECT_TRUE(std::equal(der.begin(), der.end(), slot.begin()));
        // The bytes after the DER stay zero, so a 2047-byte certificate leaves one zero byte at
        // the end.
        EXPECT_TRUE(
            std::all_of(slot.begin() + length, slot.end(), [](std::uint8_t b) { return b == 0; }));
        // Encoding stores no class; decoding answers whichever class it is handed.
        for (std::uint8_t certClass : {CERT_CLASS_USER, CERT_CLASS_AUTHORITY})
            EXPECT_EQ(DecodeCertCacheSlot(slot, certClass), (CertCacheRecord{der, certClass}))
                << length;
    }
    CertCacheSlot slot{};
    EXPECT_EQ(EncodeCertCacheSlot(Sequence(2049), &slot), QXR_DATA_LEN_RANGE);
    EXPECT_EQ(EncodeCertCacheSlot(Sequence(5000), &slot), QXR_DATA_LEN_RANGE);
    // Data that is not a SEQUENCE (tag 0x04) is refused as invalid rather than by its size.
    EXPECT_EQ(EncodeCertCacheSlot(std::vector<std::uint8_t>{0x04, 0x00}, &slot), QXR_INVALID_DATA);
}

TEST(CertCacheSlotTest, SlotsThatHoldNoCertificateAreRefused) {
    auto slotWith = [](std::vector<std::uint8_t> head, std::uint8_t last) {
        CertCacheSlot slot{};
        std::copy(head.begin(), head.end(), slot.begin());
        slot.back() = last;
        return slot;
    };
    // An all-zero slot starts with tag 0, so it holds no SEQUENCE.
    EXPECT_FALSE(DecodeCertCacheSlot(slotWith({}, 0), CERT_CLASS_USER));  // empty slot
    // A header claiming 0xFFFF content bytes runs past the slot.
    EXPECT_FALSE(DecodeCertCacheSlot(slotWith({0x30, 0x82, 0xFF, 0xFF}, 1), CERT_CLASS_USER));
    EXPECT_FALSE(DecodeCertCacheSlot(slotWith(Sequence(40), 0), 7));  // unknown class
    const CertCacheSlot whole = slotWith(Sequence(40), 1);
    // A span shorter than a slot is refused even though the 40-byte SEQUENCE inside it fits.
    EXPECT_FALSE(DecodeCertCacheSlot(std::span(whole).first(100), CERT_CLASS_USER));
}

TEST(CertCacheSlotTest, OlderFilesKeptTheClassInTheSlotsLastByte) {
    auto slotWith = [](const std::vector<std::uint8_t>& der, std::uint8_t last) {
        CertCacheSlot slot{};
        std::copy(der.begin(), der.end(), slot.begin());
        slot.back() = last;
        return slot;
    };
    // With no class kept beside the slot, last byte 0 reads as user and 2 as authority, while 7 is
    // unknown and refused.
    const std::uint8_t notKept = kCertClassNotKept;
    EXPECT_EQ(DecodeCertCacheSlot(slotWith(Sequence(40), 0), notKept),
              (CertCacheRecord{Sequence(40), CERT_CLASS_USER}));
    EXPECT_EQ(DecodeCertCacheSlot(slotWith(Sequence(2047), 2), notKept),
              (CertCacheRecord{Sequence(2047), CERT_CLASS_AUTHORITY}));
    EXPECT_FALSE(DecodeCertCacheSlot(slotWith(Sequence(40), 7), notKept));
    // The class kept beside the slot holds over the last byte.
    EXPECT_EQ(DecodeCertCacheSlot(slotWith(Sequence(40), 7), CERT_CLASS_AUTHORITY),
              (CertCacheRecord{Sequence(40), CERT_CLASS_AUTHORITY}));
    // A certificate filling the slot leaves no byte for a class: a user certificate.
    const auto full = Sequence(2048);
    // Here the last byte belongs to the DER and is not read as a class.
    EXPECT_EQ(DecodeCertCacheSlot(full, notKept), (CertCacheRecord{full, CERT_CLASS_USER}));
}
