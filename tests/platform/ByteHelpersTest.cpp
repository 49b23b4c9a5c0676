/*
 * Checks the byte helpers against small hand-worked cases. It covers in-place and copying
 * reversal, uppercase hex encoding and hex decoding with each of its status codes. It also covers
 * swapping a given count of four-byte words, which leaves any trailing bytes past that count
 * alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/ByteHelpers.h"

TEST(ByteHelpers, ReverseBytesKeepsTheMiddleOfAnOddLength) {
    std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
    // With an odd length the middle byte 3 is its own mirror and stays put; below, a length of 3
    // reverses only the first three bytes and leaves the 4 past it untouched.
    ReverseBytes(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));
    std::vector<std::uint8_t> even{1, 2, 3, 4};
    ReverseBytes(even.data(), 3);
    EXPECT_EQ(even, (std::vector<std::uint8_t>{3, 2, 1, 4}));
}

TEST(ByteHelpers, ReverseCopyBytes) {
    const std::array<std::uint8_t, 3> source{0xA, 0xB, 0xC};
    std::array<std::uint8_t, 3> out{};
    ReverseCopyBytes(source.data(), source.size(), out.data());
    EXPECT_EQ(out, (std::array<std::uint8_t, 3>{0xC, 0xB, 0xA}));
}

TEST(ByteHelpers, BytesToHexString) {
    char out[16];
    // A null pointer with zero length still yields a terminated empty string.
    EXPECT_STREQ(BytesToHexString(nullptr, 0, out), "");
    const std::uint8_t data[] = {0x00, 0x0A, 0xFF, 0x5c};
    // Each byte becomes two uppercase digits: 0x5c comes out as 5C and 0x00 keeps its leading
    // zero.
    EXPECT_STREQ(BytesToHexString(data, sizeof data, out), "000AFF5C");
}

TEST(ByteHelpers, HexStringToBytes) {
    struct Case {
        const char* text;
        std::size_t capacity;
        QXR status;
        std::vector<std::uint8_t> bytes;
    };
    // Capacity is output room in bytes: eight digits need four, so the third case fits exactly and
    // the last is refused with three. An odd digit count, a non-hex digit and a space are all
    // invalid.
    const Case cases[] = {
        {"0aFf", 8, QXR_OK, {0x0A, 0xFF}},
        {"", 0, QXR_OK, {}},
        {"00A1b2C3", 4, QXR_OK, {0x00, 0xA1, 0xB2, 0xC3}},
        {"abc", 8, QXR_INVALID_PARAM, {}},
        {"0g", 8, QXR_INVALID_PARAM, {}},
        {"0 12", 8, QXR_INVALID_PARAM, {}},
        {"00112233", 3, QXR_BUFFER_TOO_SMALL, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<std::uint8_t, 8> out{};
        // Starts at 99 so the check below proves every call sets the count, failing ones included,
        // where it must be zero.
        std::size_t written = 99;
        EXPECT_EQ(HexStringToBytes(c.text, out.data(), c.capacity, &written), c.status);
        EXPECT_EQ(written, c.bytes.size());
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), out.begin()));
        // A refused input leaves the output untouched, not partly decoded.
        if (c.status != QXR_OK) {
            EXPECT_EQ(out, (std::array<std::uint8_t, 8>{}));
        }
    }
}

TEST(ByteHelpers, SwapDwordBytes) {
    std::uint8_t words[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Each of the two words has its four bytes reversed; the ninth byte lies past the count and
    // stays 9.
    SwapDwordBytes(words, 2);
    const std::uint8_t expected[] = {4, 3, 2, 1, 8, 7, 6, 5, 9};
    EXPECT_TRUE(std::equal(std::begin(words), std::end(words), std::begin(expected)));
}
