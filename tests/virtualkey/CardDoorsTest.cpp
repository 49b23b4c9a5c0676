// The card side of the SD, USB-disk and virtual reader doors, driven in-process.
#include <gtest/gtest.h>

#include <cerrno>

#include "CardScript.h"
#include "virtualkey/doors/SdKeyDevice.h"
#include "virtualkey/doors/UsbDiskKeyDevice.h"
#include "virtualkey/doors/VpcdMessages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A request block starts with kRequestSignature; an answer counts only when it starts with
// kAnswerSignature.
const Bytes kRequestSignature = HexBytes("45 80 77 8D 18 BB 16 2B C7 0D D8 D5 B0 28 55 57");
const Bytes kAnswerSignature = HexBytes("E6 80 C9 FD 18 BB 16 2B C7 0D D8 D5 B0 28 55 52");

// Requests are written as whole blocks at kPlaceholderCommOffset and answers read back from the
// same offset; m_card is declared before m_device so it exists when m_device is constructed on it.
class SdKeyDevice : public testing::Test {
protected:
    // A request block for apdu, the rest zero as the host leaves it.
    static Bytes Request(const Bytes& apdu) {
        Bytes block = kRequestSignature;
        const Bytes tag = HexBytes("01 80 00 00");
        block.insert(block.end(), tag.begin(), tag.end());
        block.insert(block.end(), apdu.begin(), apdu.end());
        block.resize(kPlaceholderBlockSize, 0);
        return block;
    }

    Bytes ReadCommBlock() {
        Bytes block(kPlaceholderBlockSize);
        EXPECT_EQ(m_device.Read(kPlaceholderCommOffset, block), block.size());
        return block;
    }

    // The answer's data and status word, as one card answer.
    std::string Exchange(const Bytes& apdu) {
        const Bytes request = Request(apdu);
        EXPECT_EQ(m_device.Write(kPlaceholderCommOffset, request), int(request.size()));
        const Bytes block = ReadCommBlock();
        // Byte 16 set to 0xEE marks a busy answer, as the busy test checks.
        if (!std::equal(kAnswerSignature.begin(), kAnswerSignature.end(), block.begin()) ||
            block[16] == 0xEE)
            return "no answer";
        // Bytes 20 and 21 hold the data length, high byte first, and the status word follows the
        // data: 4 data bytes give subspan(22, 6), "03 01 03 00 90 00".
        const std::size_t length = std::size_t{block[20]} << 8 | block[21];
        return SpacedHex(std::span(block).subspan(22, length + 2));
    }

    CVirtualCard m_card{CardProfile::G3};
    CSdKeyDevice m_device{m_card};
};

// Only the first 20 header bytes are compared. Reads stop at the end of the file: 10 bytes remain
// at FileSize() - 10 and none at FileSize().
TEST_F(SdKeyDevice, ItsPlaceholderHeaderNamesTheCommunicationOffset) {
    Bytes header(32);
    ASSERT_EQ(m_device.Read(kPlaceholderHeaderOffset, header), header.size());
    EXPECT_EQ(SpacedHex(std::span(header).first(20)),
              "7C D7 EB 3E DA 06 76 81 FD E0 18 78 03 9C 03 17 00 10 00 00");
    Bytes tail(100);
    EXPECT_EQ(m_device.Read(m_device.FileSize() - 10, tail), 10u);
    EXPECT_EQ(m_device.Read(m_device.FileSize(), tail), 0u);
}

// The request carries no length: the key reads it from the command as a card would.
TEST_F(SdKeyDevice, TakesEachCommandWithTheLengthItsFormGives) {
    Bytes extended = HexBytes("00 D6 00 00 00 01 E5");
    // P3 00 followed by 01 E5 is an extended Lc of 485, so 7 header bytes plus 485 data bytes give
    // the 492 the command is resized to.
    extended.resize(492, 0x5A);
    const struct {
        Bytes apdu;
        std::string answer;
    } cases[] = {
        {HexBytes("80 32 00 04 00"), "03 01 03 00 90 00"},
        {HexBytes("80 32 00 04 04"), "03 01 03 00 90 00"},  // P3 is Le: nothing follows
        {HexBytes("80 30 00 03 06 06 04 53 44 4B 59"), "90 00"},
        {HexBytes("80 32 00 03 00"), "04 53 44 4B 59 90 00"},
        {HexBytes("00 D6 00 00 04 00 00 00 00"), "69 86"},  // data of zeros are data
        {extended, "69 86"},
        {HexBytes("00 A4 00 00 02 3F 00 00"), "6A 82"},
        {HexBytes("00 00 00 00 00"), SpacedHex(m_card.Atr()) + " 90 00"},
    };
    // Every command is zero padded to a whole block, so the key can find where a command ends only
    // from its own length fields; the hex of the command names a failing case.
    for (const auto& c : cases) EXPECT_EQ(Exchange(c.apdu), c.answer) << SpacedHex(c.apdu);
}

TEST_F(SdKeyDevice, AReloadPresentsTheAnswerAgainAndAnythingElseClearsIt) {
    ASSERT_EQ(Exchange(HexBytes("80 32 00 04 00")), "03 01 03 00 90 00");
    const Bytes answer = ReadCommBlock();
    // A block with the request signature and 0xE1 at the first command byte asks for the last
    // answer again, so the next read must match it exactly.
    Bytes reload = kRequestSignature;
    reload.resize(kPlaceholderBlockSize, 0);
    reload[20] = 0xE1;
    ASSERT_EQ(m_device.Write(kPlaceholderCommOffset, reload), int(reload.size()));
    EXPECT_EQ(ReadCommBlock(), answer);

    // A block without the signature clears the communication block, so the next read is all zeros.
    Bytes unsigned_(kPlaceholderBlockSize, 0x11);
    ASSERT_EQ(m_device.Write(kPlaceholderCommOffset, unsigned_), int(unsigned_.size()));
    EXPECT_EQ(ReadCommBlock(), Bytes(kPlaceholderBlockSize, 0));

    // Only whole blocks at the communication offset are taken.
    EXPECT_EQ(m_device.Write(kPlaceholderCommOffset + 512, reload), -EINVAL);
    EXPECT_EQ(m_device.Write(kPlaceholderCommOffset, std::span(reload).first(511)), -EINVAL);
}

TEST_F(SdKeyDevice, TestsCanHaveItBusyOrAnswerWithoutSignature) {
    // AnswerBusy(2) makes the next two reads busy: Exchange's own read is the first, the read
    // below the second, and the third has 0x00 at byte 16.
    m_device.AnswerBusy(2);
    EXPECT_EQ(Exchange(HexBytes("80 32 00 04 00")), "no answer");
    Bytes busy = ReadCommBlock();
    EXPECT_EQ(busy[16], 0xEE);
    EXPECT_EQ(ReadCommBlock()[16], 0x00);
    // AnswerUnsigned(1) blanks only the next read; the read after it shows a block again.
    m_device.AnswerUnsigned(1);
    EXPECT_EQ(ReadCommBlock(), Bytes(kPlaceholderBlockSize, 0));
    EXPECT_NE(ReadCommBlock(), Bytes(kPlaceholderBlockSize, 0));
}

// Write sends a frame behind the FA 3A command block and Read fetches the answer behind FA 08;
// Read fills the buffer with 0xEE first, so any zeros in it came from the device.
class UsbDiskKeyDevice : public testing::Test {
protected:
    bool Write(const Bytes& frame) {
        Bytes data = frame;
        return m_device.Execute(HexBytes("FA 3A 00 00 00 00 00 00 00 00 00 00"), data);
    }
    bool Read(Bytes* block, std::size_t size = kUsbDiskAnswerBlockSize) {
        block->assign(size, 0xEE);
        return m_device.Execute(HexBytes("FA 08 00 00 00 00 00 00 00 00 00 00"), *block);
    }

    CVirtualCard m_card{CardProfile::G3};
    CUsbDiskKeyDevice m_device{m_card};
};

TEST_F(UsbDiskKeyDevice, AnswersEachFrameWithAnAnswerBlock) {
    Bytes block;
    EXPECT_FALSE(Read(&block));  // nothing asked yet
    ASSERT_TRUE(Write(HexBytes("43 00 05 80 32 00 04 00")));
    ASSERT_TRUE(Read(&block));
    // Frames carry a two-byte length, high byte first: 00 05 covers the five command bytes, and
    // the answer's 00 06 covers four data bytes plus 90 00; the rest of the 512-byte block is
    // zero.
    EXPECT_EQ(SpacedHex(std::span(block).first(9)), "52 00 06 03 01 03 00 90 00");
    EXPECT_EQ(block.size(), 512u);
    EXPECT_TRUE(std::all_of(block.begin() + 9, block.end(), [](auto b) { return b == 0; }));
}

TEST_F(UsbDiskKeyDevice, EndsWithSenseWhatItCannotRead) {
    Bytes block;
    EXPECT_FALSE(Write(HexBytes("52 00 05 80 32 00 04 00")));              // not a command frame
    EXPECT_FALSE(Write(HexBytes("43 00 06 80 32 00 04 00")));              // length beyond the data
    EXPECT_FALSE(Write(HexBytes("43 00")));                                // no header
    EXPECT_FALSE(Write(Bytes(513, 0x43)));                                 // longer than a block
    EXPECT_FALSE(m_device.Execute(HexBytes("12 00 00 00 24 00"), block));  // INQUIRY
    ASSERT_TRUE(Write(HexBytes("43 00 05 80 32 00 04 00")));
    // A buffer one byte short of an answer block is refused even with an answer waiting.
    EXPECT_FALSE(Read(&block, 511));
}

// One-byte messages are controls: only 04 is answered, with the ATR, while the other controls and
// an empty message get none; a longer message is a command and gets the card's answer.
TEST(VpcdMessages, ControlsAndCommandsGetTheirAnswers) {
    CVirtualCard card(CardProfile::G3);
    const struct {
        std::string message;
        std::optional<std::string> answer;
    } cases[] = {
        {"04", SpacedHex(card.Atr())},
        {"80 32 00 04 00", "03 01 03 00 90 00"},
        {"00", std::nullopt},
        {"01", std::nullopt},
        {"02", std::nullopt},
        {"03", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = AnswerVpcdMessage(card, HexBytes(c.message));
        // Presence must match before *answer is read, and ASSERT stops the loop at the first
        // mismatch.
        ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.message;
        if (answer) {
            EXPECT_EQ(SpacedHex(*answer), *c.answer) << c.message;
        }
    }
}

}  // namespace
