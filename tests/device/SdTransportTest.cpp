/*
 * Drives the SD transport over a virtual communication file held in memory, so each test can
 * script the key's answers and failures and inspect every block written. The fixture first runs a
 * throwaway drive probe, since the transport refuses work until one has run in the process. It
 * then writes a placeholder to a temporary folder and opens the device on it. Sleeps go to a
 * recorder instead of the clock, so poll delays are summed exactly without waiting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <numeric>

#include "Hex.h"
#include "VirtualSdFile.h"
#include "device/transports/DevSD.h"
#include "device/transports/SdEnumeration.h"
#include "support/TempFolder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Exposes the protected open, close and exchange calls, and inherits the constructors that take
// the communication file and the sleep function.
class CTestDevSD : public CDevSD {
public:
    using CDevSD::__Close;
    using CDevSD::__Open;
    using CDevSD::__SendAPDU;
    using CDevSD::CDevSD;
};

// An opened SD transport whose communication file is a virtual key in this process; its
// placeholder file lies in a folder standing for the card's root.
class SdTransport : public testing::Test {
protected:
    void SetUp() override {
        SetUpSdTransport();
        m_medium->WritePlaceholder(m_root.Path());
        // Every test starts from an open device; a failing open stops the test before anything is
        // sent.
        ASSERT_EQ(m_device.__Open(m_root.Path().c_str()), QXR_OK);
    }

    // The transport works once an SD probe ran in the process.
    static void SetUpSdTransport() {
        std::uint32_t length = 0;
        SdDriveSources nothing;
        // /dev/null reads as an empty mount table, so the probe finds nothing; its result is
        // ignored because only its having run matters.
        nothing.mountTable = "/dev/null";
        EnumSDDrives(nothing, nullptr, &length, nullptr);
    }

    QXR Send(const Bytes& apdu, std::uint32_t capacity = 512, std::uint32_t timeMode = 1) {
        // Capacity goes in through m_replyLength and the answer length comes back in it; the 0xEE
        // fill marks what lies past the answer.
        m_reply.assign(capacity, 0xEE);
        m_replyLength = capacity;
        return m_device.__SendAPDU(apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                   m_reply.data(), &m_replyLength, timeMode);
    }
    Bytes Reply() const { return Bytes(m_reply.begin(), m_reply.begin() + m_replyLength); }
    std::uint32_t Slept() const { return std::accumulate(m_sleeps.begin(), m_sleeps.end(), 0u); }

    // An answer block as a key writes it.
    static Bytes AnswerBlock(std::uint8_t state, std::uint16_t dataLength, std::uint16_t sw) {
        // These 16 bytes are the fixed start of an answer block; a block read without them is
        // asked for again, as the unsigned-answer test shows.
        Bytes block = Hex("E6 80 C9 FD 18 BB 16 2B C7 0D D8 D5 B0 28 55 52");
        block.resize(kSdBlockSize, 0);
        block[16] = state;
        block[20] = static_cast<std::uint8_t>(dataLength >> 8);
        block[21] = static_cast<std::uint8_t>(dataLength);
        // Byte 16 holds the state and bytes 20 and 21 the data length, high byte first, with the
        // status word after the data. For length 488 the status word takes bytes 510 and 511. A
        // length that leaves no room writes none, so the block claims more than it holds.
        if (22u + dataLength + 2 <= block.size()) {
            block[22 + dataLength] = static_cast<std::uint8_t>(sw >> 8);
            block[23 + dataLength] = static_cast<std::uint8_t>(sw);
        }
        return block;
    }

    TempFolder m_root;
    std::shared_ptr<SdMedium> m_medium = std::make_shared<SdMedium>();
    std::vector<std::uint32_t> m_sleeps;
    // Declared after m_medium and m_sleeps, which its initializer and sleep function use, because
    // members are built in declaration order.
    CTestDevSD m_device{std::make_unique<CVirtualSdFile>(m_medium),
                        [this](std::uint32_t ms) { m_sleeps.push_back(ms); }};
    Bytes m_reply;
    std::uint32_t m_replyLength = 0;
};

TEST_F(SdTransport, CommandsReachTheKeyAndItsAnswersComeBack) {
    ASSERT_EQ(Send(Hex("80 32 00 04 00")), QXR_OK);
    EXPECT_EQ(Reply(), Hex("03 01 03 00"));
    // Stores data without an Le; the next command reads the same bytes back.
    EXPECT_EQ(Send(Hex("80 30 00 03 06 06 04 41 42 43 44")), QXR_OK);  // data, no Le
    ASSERT_EQ(Send(Hex("80 32 00 03 00")), QXR_OK);
    EXPECT_EQ(Reply(), Hex("04 41 42 43 44"));
    // A card status word comes back as a status of its own, 6A82 as 0xC0006A82, not as QXR_OK with
    // a two-byte reply.
    EXPECT_EQ(Send(Hex("00 A4 00 00 02 3F 00")), 0xC0006A82u);  // a blank key has no MF
    ASSERT_EQ(Send(Hex("00 84 00 00 F0")), QXR_OK);
    // The reply length is exactly the 0xF0 bytes asked for.
    EXPECT_EQ(m_replyLength, 0xF0u);
    EXPECT_TRUE(m_sleeps.empty());  // the first reads follow without delay
}

TEST_F(SdTransport, RequestsCarryNothingOfEarlierAnswers) {
    ASSERT_EQ(Send(Hex("00 84 00 00 F0")), QXR_OK);
    ASSERT_EQ(Send(Hex("80 32 00 04 00")), QXR_OK);
    const Bytes& request = m_medium->written.back();
    // Bytes 16 to 24 carry four fixed bytes and then the five-byte APDU. Everything after must be
    // zero, so nothing of the 240-byte answer before stays in the request block.
    EXPECT_EQ(Bytes(request.begin() + 16, request.begin() + 25), Hex("01 80 00 00 80 32 00 04 00"));
    EXPECT_TRUE(std::all_of(request.begin() + 25, request.end(), [](auto b) { return b == 0; }));
}

TEST_F(SdTransport, ApduLengthsAreBoundedByTheBlock) {
    Bytes longest = Hex("00 D6 00 00 00 01 E5");
    longest.resize(492, 0x5A);
    // 492 bytes is the longest APDU taken: it reaches the key, which answers 6986 as a card
    // status.
    EXPECT_EQ(Send(longest), 0xC0006986u);  // taken whole: no EF selected
    longest.push_back(0x5A);
    const auto writes = m_medium->written.size();
    EXPECT_EQ(Send(longest), QXR_INVALID_PARAM);
    EXPECT_EQ(Send(Hex("00 84 00 00")), QXR_INVALID_PARAM);
    // Both rejected APDUs, one byte too long and one of only four bytes, fail before any block is
    // written.
    EXPECT_EQ(m_medium->written.size(), writes);
}

TEST_F(SdTransport, ABusyKeyIsPolledOnThePlannedDelaysUntilTheTimeLimit) {
    m_medium->device.AnswerBusy(4);
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_OK);
    // Four busy answers cost two 100 ms delays, because the first reads follow without one.
    EXPECT_EQ(m_sleeps, (std::vector<std::uint32_t>{100, 100}));

    const struct {
        std::uint32_t timeMode;
        std::uint32_t limitMs;
    } limits[] = {{1, 30000}, {3, 80000}, {0, 50000}, {0x02000002, 50000}};
    for (const auto& limit : limits) {
        m_sleeps.clear();
        m_medium->device.AnswerBusy(1000000);
        EXPECT_EQ(Send(Hex("80 32 00 04 00"), 512, limit.timeMode), QXR_RECV_FAILED);
        // The table's ten delays plan 1 300 ms, then 500 ms a poll.
        const std::uint32_t expected = 1300 + (limit.limitMs - 1300 + 499) / 500 * 500;
        EXPECT_EQ(Slept(), expected) << std::hex << limit.timeMode;
        EXPECT_EQ(m_sleeps.back(), 500u);
    }
}

TEST_F(SdTransport, ABlockWithoutTheAnswerSignatureIsAskedForAgainUpToFiveReads) {
    // Four unsigned blocks still leave a fifth read that finds the answer; five use up every read
    // and fail.
    for (int unsigned_ : {4, 5}) {
        m_medium->written.clear();
        m_medium->reads = 0;
        m_medium->device.AnswerUnsigned(unsigned_);
        EXPECT_EQ(Send(Hex("80 32 00 04 00")), unsigned_ == 4 ? QXR_OK : QXR_RECV_FAILED);
        EXPECT_EQ(m_medium->reads, 5u);
        // The request, then a reload request before each read after an unsigned one.
        ASSERT_EQ(m_medium->written.size(), 5u);
        for (std::size_t i = 1; i < m_medium->written.size(); ++i) {
            Bytes reload = Hex("45 80 77 8D 18 BB 16 2B C7 0D D8 D5 B0 28 55 57 00 00 00 00 E1");
            reload.resize(kSdBlockSize, 0);
            // Every block after the request is the same fixed reload block, zero-padded to a full
            // block.
            EXPECT_EQ(m_medium->written[i], reload) << i;
        }
    }
    // Clears the unsigned answers so the failing-read case below is about read errors alone.
    m_medium->device.AnswerUnsigned(0);

    // Reads that fail are tried again without a reload.
    m_medium->written.clear();
    m_medium->reads = 0;
    m_medium->readError = EIO;
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_RECV_FAILED);
    EXPECT_EQ(m_medium->reads, 5u);
    // Five failed reads but only the request written: a read that fails is retried without a
    // reload.
    EXPECT_EQ(m_medium->written.size(), 1u);
}

TEST_F(SdTransport, AnswerLengthsAreCheckedAgainstTheBlockAndTheCallersRoom) {
    // 488 bytes is the most a block carries. Claims of 489 or 0xFFFF fail the receive even with
    // room to spare, an empty answer returns its 6A82 even into zero room, and ten bytes into nine
    // fail as too small.
    const struct {
        std::uint16_t length;
        std::uint32_t capacity;
        QXR status;
    } cases[] = {
        {488, 488, QXR_OK},
        {0, 0, 0xC0006A82},
        {489, 512, QXR_RECV_FAILED},
        {0xFFFF, 0x10000, QXR_RECV_FAILED},
        {10, 9, QXR_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        m_medium->answer = AnswerBlock(0x00, c.length, c.status == QXR_OK ? 0x9000 : 0x6A82);
        // One byte more than the capacity, so even a capacity of 0 leaves a valid pointer.
        Bytes reply(c.capacity + 1);
        std::uint32_t replyLength = c.capacity;
        const Bytes apdu = Hex("00 B0 00 00 00");
        EXPECT_EQ(m_device.__SendAPDU(apdu.data(), 5, reply.data(), &replyLength, 1), c.status)
            << c.length;
        if (c.status == QXR_OK) {
            EXPECT_EQ(replyLength, c.length);
        }
    }
}

TEST_F(SdTransport, AMediumThatFailsEndsTheExchange) {
    m_medium->writeError = ENOTCONN;
    // A failed write of the request ends the exchange as a send failure.
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_SEND_FAILED);
    m_medium->writeError = 0;
    m_medium->device.AnswerUnsigned(1);
    m_medium->written.clear();
    // The request goes through, the reload does not.
    auto medium = m_medium;
    struct FailingReload : CVirtualSdFile {
        using CVirtualSdFile::CVirtualSdFile;
        int WriteBlock(std::uint32_t offset, const std::uint8_t* block) override {
            // Lets the request through and fails every later write, which here is the reload after
            // the unsigned block.
            return ++writes == 1 ? CVirtualSdFile::WriteBlock(offset, block) : EIO;
        }
        int writes = 0;
    };
    CTestDevSD device(std::make_unique<FailingReload>(medium), [](std::uint32_t) {});
    ASSERT_EQ(device.__Open(m_root.Path().c_str()), QXR_OK);
    Bytes reply(16);
    std::uint32_t replyLength = 16;
    const Bytes apdu = Hex("80 32 00 04 00");
    // A reload that cannot be written fails the exchange on the receive side, not as a send
    // failure.
    EXPECT_EQ(device.__SendAPDU(apdu.data(), 5, reply.data(), &replyLength, 1), QXR_RECV_FAILED);
}

TEST_F(SdTransport, AClosedDeviceKeepsNothingAndRefusesExchanges) {
    m_device.__Close();
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_INVALID_HANDLE);
    // Closing an already closed device is harmless, and exchanges stay refused.
    m_device.__Close();
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_INVALID_HANDLE);
    // A closed device can be opened again on the same drive.
    ASSERT_EQ(m_device.__Open(m_root.Path().c_str()), QXR_OK);
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_OK);
}

TEST_F(SdTransport, OpeningChecksThePlaceholderFile) {
    TempFolder empty;
    // A folder without the placeholder fails the open and also drops the device's earlier open
    // state.
    EXPECT_EQ(m_device.__Open(empty.Path().c_str()), QXR_FILE_NOT_EXIST);
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_INVALID_HANDLE);  // the old record went too

    const auto placeholder = empty.Path() / "PlaceHolder.key";
    std::ofstream(placeholder) << "too short";
    // A file too short for the header fails as a read; one long enough but without the header
    // fails as an invalid placeholder.
    EXPECT_EQ(m_device.__Open(empty.Path().c_str()), QXR_RECV_FAILED);
    {
        std::ofstream file(placeholder, std::ios::binary | std::ios::trunc);
        const std::string junk(2048, 'x');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    EXPECT_EQ(m_device.__Open(empty.Path().c_str()), QXR_SD_PLACEHOLDER_INVALID);

    std::uint32_t commOffset = 0;
    // The static check reads the communication offset from the good placeholder the virtual medium
    // wrote.
    EXPECT_EQ(CDevSD::CheckPHFileAndLoadCommOffset(m_root.Path().c_str(), &commOffset), QXR_OK);
    EXPECT_EQ(commOffset, kPlaceholderCommOffset);
    const std::string tooLong(kMaxDevicePath, 'd');
    EXPECT_EQ(m_device.__Open(tooLong.c_str()), QXR_INVALID_PARAM);
    m_medium->openError = EACCES;
    EXPECT_EQ(m_device.__Open(m_root.Path().c_str()), QXR_SD_OPEN_FAILED);
}

TEST(SdTransportSetUp, NothingWorksBeforeTheFirstProbeOfTheProcess) {
    // Only meaningful when no SdTransport fixture ran first, since their SetUp probes and the
    // setup lasts for the whole process.
    if (IsSdTransportSetUp()) GTEST_SKIP() << "an SD probe ran earlier in this process";
    TempFolder root;
    auto medium = std::make_shared<SdMedium>();
    medium->WritePlaceholder(root.Path());
    CTestDevSD device(std::make_unique<CVirtualSdFile>(medium), [](std::uint32_t) {});
    // Open and exchange both report the missing probe, the exchange even though the device never
    // opened.
    EXPECT_EQ(device.__Open(root.Path().c_str()), QXR_SD_NOT_INITIALIZED);
    Bytes reply(16);
    std::uint32_t replyLength = 16;
    const Bytes apdu = Hex("80 32 00 04 00");
    EXPECT_EQ(device.__SendAPDU(apdu.data(), 5, reply.data(), &replyLength, 1),
              QXR_SD_NOT_INITIALIZED);
}

}  // namespace
