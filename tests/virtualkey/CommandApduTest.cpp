/*
 * Checks that CCommandApdu::Parse takes each short and extended form in kValidForms, giving the
 * right data, Ne, extended flag and header fields, and a Bytes() equal to the input. Commands
 * whose lengths disagree with their data, and a null buffer, must be refused. WrappedBody must
 * find an inner command only behind the same header with a matching extended length.
 */
#include <gtest/gtest.h>

#include "CardScript.h"
#include "virtualkey/card/CommandApdu.h"

namespace {

// Gives std::nullopt when Parse refuses the bytes, which the refusal tests check.
std::optional<CCommandApdu> ParseHex(std::string_view text) {
    const auto bytes = HexBytes(text);
    return CCommandApdu::Parse(bytes.data(), bytes.size());
}

// ne is the expected Ne, where Le 00 means 256; data is hex text, empty when the command carries
// none.
struct FramingCase {
    const char* bytes;
    const char* data;  // command data
    std::size_t ne;
    bool bExtended;
};

// A single byte after the header is Le; with more bytes it is Lc, and one byte left after the data
// is Le, so "80 CE 00 01 01 00 0A" gives data 00 and Ne 10.
const FramingCase kValidForms[] = {
    {"80 EE 00 00", "", 0, false},                           // no P3
    {"80 32 00 04 00", "", 256, false},                      // Le 00
    {"00 84 00 00 08", "", 8, false},                        // Le
    {"80 CA 00 02 00", "", 256, false},                      // Lc 0 closing a chain
    {"00 A4 00 00 02 3F 00", "3F 00", 0, false},             // Lc data
    {"80 CE 00 01 01 00 0A", "00", 10, false},               // Lc data Le
    {"80 A2 81 01 00 00 03 11 22 33", "11 22 33", 0, true},  // extended Lc
};

// Each entry is shorter than a four-byte header or has a declared length out of step with the
// bytes present.
const char* const kMalformed[] = {
    "",
    "00 A4 00",
    "00 A4 00 00 03 3F 00",           // Lc above the data
    "00 A4 00 00 01 3F 00 00 00",     // Lc below the data
    "80 A2 81 01 00 00 04 11 22 33",  // extended length above the data
    "80 A2 81 01 00 11 22",           // P3 00 with data that is no extended length
    "80 A2 81 01 00 00 00",           // extended form without data
};

}  // namespace

TEST(CommandApdu, ParsesEveryFormTheHostSends) {
    for (const auto& c : kValidForms) {
        SCOPED_TRACE(c.bytes);
        const auto apdu = ParseHex(c.bytes);
        ASSERT_TRUE(apdu);
        const auto bytes = HexBytes(c.bytes);
        EXPECT_EQ(SpacedHex(apdu->Data()), SpacedHex(HexBytes(c.data)));
        // HasData follows from whether the expected data text is empty.
        EXPECT_EQ(apdu->HasData(), *c.data != '\0');
        EXPECT_EQ(apdu->Ne(), c.ne);
        EXPECT_EQ(apdu->IsExtended(), c.bExtended);
        EXPECT_EQ(apdu->Cla(), bytes[0]);
        EXPECT_EQ(apdu->Ins(), bytes[1]);
        // P1 is the high byte: 80 A2 81 01 gives 0x8101.
        EXPECT_EQ(apdu->P1P2(), bytes[2] << 8 | bytes[3]);
        EXPECT_EQ(SpacedHex(apdu->Bytes()), SpacedHex(bytes));
    }
}

TEST(CommandApdu, RefusesLengthsThatDisagree) {
    for (const char* bytes : kMalformed) EXPECT_FALSE(ParseHex(bytes)) << bytes;
    // A null buffer is refused even with a nonzero length.
    EXPECT_FALSE(CCommandApdu::Parse(nullptr, 5));
}

TEST(CommandApdu, ExtendedLcCarriesBlocksAbove255Bytes) {
    // P3 00 followed by 06 00 is an extended Lc of 0x0600, 1536 bytes, more than one short Lc byte
    // can carry.
    std::vector<std::uint8_t> command{0x80, 0xA2, 0x01, 0x00, 0x00, 0x06, 0x00};
    command.resize(command.size() + 1536, 0x5A);
    const auto apdu = CCommandApdu::Parse(command.data(), command.size());
    ASSERT_TRUE(apdu);
    EXPECT_TRUE(apdu->IsExtended());
    EXPECT_EQ(apdu->Data().size(), 1536u);
    EXPECT_EQ(apdu->Data().front(), 0x5A);
}

TEST(CommandApdu, WrappedBodyOnlyBehindTheSameHeader) {
    // G3 verify: outer 80 18 00 01 19, inner 80 18 00 01 00 00 12, then 18 bytes.
    std::string wrapped = "80 18 00 01 19 80 18 00 01 00 00 12 4F 02";
    // Outer Lc 0x19 is 25: the 7 inner header bytes plus an 18-byte body of 4F 02 and sixteen A5,
    // which the inner 00 00 12 also gives.
    for (int i = 0; i < 16; ++i) wrapped += " A5";
    const auto apdu = ParseHex(wrapped);
    ASSERT_TRUE(apdu);
    const auto body = apdu->WrappedBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 18u);
    EXPECT_EQ(SpacedHex(body->first(2)), "4F 02");

    const char* const kNotWrapped[] = {
        "80 18 00 01 09 80 18 00 00 00 00 02 4F 02",  // another P2 inside
        "80 18 00 01 09 80 18 00 01 00 00 03 4F 02",  // inner length wrong
        "80 18 00 01 09 80 18 00 01 01 00 02 4F 02",  // no 00 before the length
        "80 18 00 01 02 4F 02",                       // too short to be wrapped
    };
    // Each still parses as a plain command; only WrappedBody is absent.
    for (const char* bytes : kNotWrapped) {
        const auto plain = ParseHex(bytes);
        ASSERT_TRUE(plain) << bytes;
        EXPECT_FALSE(plain->WrappedBody()) << bytes;
    }
}
