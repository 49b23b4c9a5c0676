/*
 * Checks how a card's two status bytes become library codes and back. 9000 becomes success, and
 * every other pair becomes 0xC000 followed by the two bytes. Those card codes are told apart from
 * the library's own codes by their top bits. PIN verification turns the 63Cx words into locked or
 * incorrect. The library's own codes all share one prefix.
 */
#include <gtest/gtest.h>

#include "platform/StatusCode.h"

TEST(StatusCode, CardStatusWordsBecomeCodes) {
    struct Case {
        std::uint8_t sw1, sw2;
        QXR expected;
    };
    // Only 90 00 becomes QXR_OK. Every other pair keeps both bytes under 0xC000, even 90 01 and 00
    // 00: for example 6A 82 gives 0xC0006A82.
    for (auto c : {Case{0x90, 0x00, QXR_OK}, Case{0x6A, 0x82, 0xC0006A82},
                   Case{0x63, 0xC0, 0xC00063C0}, Case{0x61, 0x10, 0xC0006110},
                   Case{0x90, 0x01, 0xC0009001}, Case{0x00, 0x00, 0xC0000000}}) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.sw1) << int(c.sw2));
        EXPECT_EQ(CardStatusToQXR(c.sw1, c.sw2), c.expected);
    }
}

TEST(StatusCode, CardCodesAreToldApartFromLibraryCodesByTheTopBits) {
    EXPECT_TRUE(IsCardStatus(0xC0006A82));
    EXPECT_FALSE(IsCardStatus(QXR_FILE_NOT_EXIST));
    EXPECT_FALSE(IsCardStatus(QXR_KDF_INVALID_PARAM));
    EXPECT_FALSE(IsCardStatus(QXR_OK));
    EXPECT_EQ(CardStatusWord(0xC00063C3), 0x63C3);
}

TEST(StatusCode, PinVerificationStatus) {
    struct Case {
        QXR card, expected;
    };
    // A low nibble of 0 (63C0) means locked, and 63C1 through 63CF mean incorrect. 6300 and 63D0
    // lie outside that range and pass through unchanged, as does success.
    for (auto c : {Case{0xC00063C0, QXR_PIN_LOCKED}, Case{0xC00063C1, QXR_PIN_INCORRECT},
                   Case{0xC00063CF, QXR_PIN_INCORRECT}, Case{0xC0006300, 0xC0006300},
                   Case{0xC00063D0, 0xC00063D0}, Case{QXR_OK, QXR_OK}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.card);
        EXPECT_EQ(PinVerifyStatus(c.card), c.expected);
    }
}

TEST(StatusCode, LibraryCodesSitInTheirFamily) {
    for (QXR code : {QXR_FAILED, QXR_INVALID_PARAM, QXR_PIN_LEN_RANGE, QXR_SCSI_READ_FAILED,
                     QXR_CERT_INVALID}) {
        // The mask keeps the top 20 bits, so each of these codes must begin 0xE2000 whatever its
        // last three hex digits are.
        EXPECT_EQ(code & 0xFFFFF000u, 0xE2000000u) << std::hex << code;
    }
}
