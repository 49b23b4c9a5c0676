/*
 * Unit tests of three helpers. The customer-identifier check accepts only the build's expected
 * value, which a blank virtual key also carries at the end of its identity text. The CSP container
 * name is formatted as "\\@slot\name": the full length is returned, output is cut to fit with a
 * terminator, and nothing is written past the given length. An ECC public key blob is converted
 * into a 68-byte TLV form, and bit lengths or output sizes other than 256 and 68 are refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "token/container/CSPContainerName.h"
#include "token/keys/SKFPublicKey.h"
#include "token/token/DeviceIdentity.h"
#include "virtualkey/card/VirtualCard.h"

using Bytes = std::vector<std::uint8_t>;

TEST(DeviceIdentity, AcceptsOnlyTheBuildsCustomerIdWhichVirtualKeysCarry) {
    const std::uint16_t expected = ExpectedCustomerID();
    EXPECT_TRUE(CheckCustomerID(expected));
    // Identifiers that differ from the expected one in the low bit, the top bit or every bit are
    // all refused.
    for (std::uint16_t other :
         {std::uint16_t(expected ^ 1), std::uint16_t(expected ^ 0x8000), std::uint16_t(~expected)})
        EXPECT_FALSE(CheckCustomerID(other)) << other;

    // A blank virtual key's identity text ends in the customer identifier after '#'.
    CVirtualCard card(CardProfile::G3);
    const std::uint8_t getIdentity[] = {0x80, 0x32, 0x00, 0x00, 0x00};
    // The answer must end with status 90 00.
    Bytes answer = card.Transmit(getIdentity, sizeof getIdentity);
    ASSERT_GE(answer.size(), 4u);
    ASSERT_EQ(Bytes(answer.end() - 2, answer.end()), (Bytes{0x90, 0x00}));
    // The text starts after 2 + answer[1] + 2 bytes. With answer[1] = 6, for example, it starts at
    // index 10 and runs up to the two status bytes.
    const std::size_t textAt = 2 + answer[1] + 2;
    ASSERT_LE(textAt, answer.size() - 2);
    const std::string identityText(answer.begin() + textAt, answer.end() - 2);
    char suffix[8];
    // With an identifier of 0x1A2B, for example, the suffix is "#1A2B".
    std::snprintf(suffix, sizeof suffix, "#%04X", expected);
    EXPECT_TRUE(identityText.ends_with(suffix)) << identityText;
}

TEST(CSPContainerName, SlotAndNameWithExactBackslashesAndCutWithTerminator) {
    struct Case {
        std::uint32_t outLength;
        std::uint32_t slotId;
        const char* name;
        const char* expected;
        int result;
    } cases[] = {
        {64, 2, "Container1", "\\\\@2\\Container1", 15},
        {64, 8, "", "\\\\@8\\", 5},
        {64, 4294967295u, "c", "\\\\@4294967295\\c", 15},
        {8, 2, "Container1", "\\\\@2\\Co", 15},
        {1, 2, "Container1", "", 15},
    };
    for (const Case& c : cases) {
        // Four '#' after the given length show whether anything was written past it.
        std::string out(c.outLength + 4, '#');
        EXPECT_EQ(FormatCSPContainerName(out.data(), c.outLength, c.slotId, c.name), c.result)
            << c.expected;
        EXPECT_STREQ(out.c_str(), c.expected);
        EXPECT_EQ(out.substr(c.outLength), "####") << "written past the out length";
    }
    // With no buffer and zero length, only the needed length is returned.
    EXPECT_EQ(FormatCSPContainerName(nullptr, 0, 2, "Container1"), 15);
    char out[8] = "keep";
    EXPECT_EQ(FormatCSPContainerName(out, sizeof out, 2, nullptr), -1);
    EXPECT_EQ(FormatCSPContainerName(nullptr, 8, 2, "c"), -1);
    // The failing calls left the buffer as it was.
    EXPECT_STREQ(out, "keep");
}

TEST(SKFPublicKey, TakesTheLow32BytesOfEachCoordinate) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    for (std::size_t i = 0; i < kEccCoordinateSize; ++i) {
        blob.XCoordinate[i] = static_cast<std::uint8_t>(i);
        blob.YCoordinate[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    // Expected output: 'x', 0x20 and bytes 32 to 63 of X, then 'y', 0x20 and the same bytes of Y,
    // 68 bytes in all.
    Bytes expected = {'x', 0x20};
    for (int i = 32; i < 64; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    expected.insert(expected.end(), {'y', 0x20});
    for (int i = 32; i < 64; ++i) expected.push_back(static_cast<std::uint8_t>(0x80 + i));

    Bytes out(68, 0xEE);
    ASSERT_EQ(ConvertSKFPubKeyToTLVPubKey(&blob, out.data(), 68), QXR_OK);
    EXPECT_EQ(out, expected);

    struct Case {
        std::uint32_t bitLength;
        std::uint32_t outLength;
    } refused[] = {{512, 68}, {192, 68}, {0, 68}, {256, 67}, {256, 69}, {256, 0}};
    for (const Case& c : refused) {
        blob.BitLen = c.bitLength;
        Bytes untouched(70, 0xEE);
        EXPECT_EQ(ConvertSKFPubKeyToTLVPubKey(&blob, untouched.data(), c.outLength),
                  QXR_INVALID_PARAM)
            << c.bitLength << " " << c.outLength;
        EXPECT_EQ(untouched, Bytes(70, 0xEE));
    }
    blob.BitLen = 256;
    // A null output or a null blob is also refused.
    EXPECT_EQ(ConvertSKFPubKeyToTLVPubKey(&blob, nullptr, 68), QXR_INVALID_PARAM);
    EXPECT_EQ(ConvertSKFPubKeyToTLVPubKey(nullptr, out.data(), 68), QXR_INVALID_PARAM);
}
