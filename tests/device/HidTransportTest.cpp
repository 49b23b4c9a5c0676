/*
 * Tests the HID transport CTestDevHID on a scripted port: how an APDU is framed into a feature
 * report, how answer frames decode, and how it waits before and between reads. It also covers how
 * failed, timed-out or vanished writes and reads end an exchange. Each test fills an HidPortScript
 * with a descriptor, write errors, read results and an answer frame, then sends through
 * __SendAPDU. It then inspects the written reports, the read requests and the waits that
 * CRecordingWaiter recorded, so nothing sleeps for real.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Hex.h"
#include "ScriptedHidPort.h"
#include "device/transports/HidTiming.h"

namespace {

// A card status word comes back as QXR with 0xC000 above it, as 0xC0006A82 does for 6A 82 below.
constexpr QXR kWrongPin = 0xC00063C2;

// A transport on a scripted port with four feature reports of 64, 255, 1023 and 2046
// bytes (ids 1 to 4), opened.
class HidTransport : public testing::Test {
protected:
    // The descriptor must be in the script before __Open, which reads it to build the report table
    // that every test here relies on.
    void SetUp() override {
        m_script->descriptor = FeatureDescriptor({{1, 64}, {2, 255}, {3, 1023}, {4, 2046}});
        ASSERT_EQ(m_device.__Open("/dev/hidraw0"), QXR_OK);
    }

    // Fills the reply with 0xEE first, so bytes the transport never wrote stay visible; capacity
    // is both the buffer size and the length passed in.
    QXR Send(const Bytes& apdu, std::uint32_t capacity = 2048, std::uint32_t timeMode = 1) {
        m_reply.assign(capacity, 0xEE);
        m_replyLength = capacity;
        return m_device.__SendAPDU(apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                   m_reply.data(), &m_replyLength, timeMode);
    }
    // Only the first m_replyLength bytes, the length __SendAPDU wrote back.
    Bytes Reply() const { return Bytes(m_reply.begin(), m_reply.begin() + m_replyLength); }

    // The report id and length of written report i.
    Bytes WrittenHead(std::size_t i) const {
        // at makes an index past the written reports fail the test rather than read past the
        // vector; the length is the whole report, id byte included, high byte first.
        const Bytes& report = m_script->written.at(i);
        return {report[0], static_cast<std::uint8_t>(report.size() >> 8),
                static_cast<std::uint8_t>(report.size())};
    }

    // The script and the waiter are shared with the port and the device and declared before
    // m_device, whose initializer uses both; the test keeps changing them after the port is moved
    // in.
    std::shared_ptr<HidPortScript> m_script = std::make_shared<HidPortScript>();
    std::shared_ptr<CRecordingWaiter> m_waiter = std::make_shared<CRecordingWaiter>();
    CTestDevHID m_device{std::make_unique<CScriptedHidPort>(m_script), m_waiter};
    Bytes m_reply;
    std::uint32_t m_replyLength = 0;
};

// The header is 'C' and a two-byte length, so 61 bytes plus 3 fill report 1's 64 exactly (0x41
// with the id). 62 bytes move to report 2, and 1500 bytes pass report 3's 1023 and go to report 4.
TEST_F(HidTransport, FramesGoInTheFirstReportThatHoldsThemAndAnswersComeFromTheLargest) {
    struct {
        std::size_t apduLength;
        Bytes reportHead;  // id and report length (id byte included)
    } cases[] = {
        {5, Hex("01 00 41")},  {61, Hex("01 00 41")},   {62, Hex("02 01 00")},
        {97, Hex("02 01 00")}, {1500, Hex("04 07 FF")}, {2036, Hex("04 07 FF")},
    };
    // Cleared for each case, so the checks see only this case's write and read.
    for (const auto& c : cases) {
        m_script->written.clear();
        m_script->readRequests.clear();
        Bytes apdu(c.apduLength, 0x5A);
        // The answer must be in the script before Send, which writes and reads within the one
        // call.
        m_script->AnswerWith(ResponseFrame({}, 0x9000));
        ASSERT_EQ(Send(apdu), QXR_OK) << c.apduLength;
        ASSERT_EQ(m_script->written.size(), 1u);
        EXPECT_EQ(WrittenHead(0), c.reportHead) << c.apduLength;
        const Bytes& report = m_script->written[0];
        // After the id byte come 'C' and the APDU length, high byte first.
        EXPECT_EQ(Bytes(report.begin() + 1, report.begin() + 4),
                  (Bytes{'C', static_cast<std::uint8_t>(c.apduLength >> 8),
                         static_cast<std::uint8_t>(c.apduLength)}));
        EXPECT_EQ(Bytes(report.begin() + 4, report.begin() + 4 + c.apduLength), apdu);
        // The rest of the report, up to its fixed size, is filled with zeros.
        EXPECT_TRUE(std::all_of(report.begin() + 4 + c.apduLength, report.end(),
                                [](std::uint8_t b) { return b == 0; }));
        // Whichever report carried the command, the answer is read as report 4 with 0x07FF, that
        // is 2047 bytes, the id included.
        EXPECT_EQ(m_script->readRequests, std::vector<Bytes>{Hex("04 07 FF")});
    }
    // One byte more than a frame may carry never reaches the device.
    m_script->written.clear();
    // 2037 bytes exceed the 2036 a frame may carry, although 2040 bytes with the header would fit
    // in report 4's 2046.
    EXPECT_EQ(Send(Bytes(2037, 0x5A)), QXR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_script->written.empty());
    EXPECT_EQ(m_device.GetMaxAPDUDataLen(), 1536u);
    EXPECT_EQ(m_device.GetDevType(), 4u);
}

// Each frame is 52, a two-byte length, then the data and the status word. The length counts both,
// so 00 06 covers four data bytes and 90 00. A frame whose length is 1 holds no whole status word.
TEST_F(HidTransport, AnswerFramesAreDecodedIntoDataAndStatus) {
    struct {
        const char* what;
        Bytes apdu;
        Bytes frame;
        std::uint32_t capacity;
        QXR status;
        Bytes reply;
    } cases[] = {
        {"data and 90 00", Hex("80 32 00 04 00"), Hex("52 00 06 03 01 03 00 90 00"), 64, QXR_OK,
         Hex("03 01 03 00")},
        {"status alone", Hex("00 A4 00 00 02 3F 01"), Hex("52 00 02 6A 82"), 64, 0xC0006A82, {}},
        {"data that just fit", Hex("00 84 00 00 04"), Hex("52 00 06 01 02 03 04 90 00"), 4, QXR_OK,
         Hex("01 02 03 04")},
        {"data that do not fit", Hex("00 84 00 00 04"), Hex("52 00 06 01 02 03 04 90 00"), 3,
         QXR_BUFFER_TOO_SMALL, Hex("EE EE EE")},
        {"no status word", Hex("00 84 00 00 04"), Hex("52 00 01 90"), 64, QXR_BUFFER_TOO_SMALL,
         Hex("")},
        {"answer to reset, any status", Hex("00 00 00 00 00"), Hex("52 00 05 3B 88 01 6F 00"), 64,
         QXR_OK, Hex("3B 88 01")},
    };
    for (const auto& c : cases) {
        m_script->AnswerWith(c.frame);
        EXPECT_EQ(Send(c.apdu, c.capacity), c.status) << c.what;
        // On BUFFER_TOO_SMALL the reply length comes back as it went in. The capacity-3 case needs
        // 4 data bytes, and the frame holding only 90 gives no status at all.
        if (c.status == QXR_BUFFER_TOO_SMALL) {
            EXPECT_EQ(m_replyLength, c.capacity) << c.what;
        } else {
            EXPECT_EQ(Reply(), c.reply) << c.what;
        }
    }
}

TEST(HidTiming, PreReadWaitFollowsTheTimeModeAndTheApduLength) {
    struct {
        std::uint32_t timeMode;
        std::uint32_t apduLength;
        std::uint32_t units;
    } cases[] = {
        {0x10000000, 200, 30}, {0x10000000, 236, 30}, {0x10000000, 237, 0},   {0x10000000, 239, 0},
        {0x10000000, 480, 60}, {0x80000001, 719, 60}, {0x01000001, 1541, 12}, {0x01000001, 236, 0},
        {0x01000001, 240, 2},  {0x02000002, 5, 150},  {0x02000003, 5, 500},   {0x02000001, 5, 500},
        {1, 1536, 0},          {0x03000001, 1536, 0},
    };
    // The table is pinned case by case rather than derived. With 0x10000000, 200 to 236 bytes give
    // 30 units, 237 to 239 give none, and 480 gives 60. Mode 1 and 0x03000001 never wait.
    for (const auto& c : cases)
        EXPECT_EQ(PreReadWaitUnits(c.timeMode, c.apduLength), c.units)
            << std::hex << c.timeMode << " " << std::dec << c.apduLength;
}

TEST_F(HidTransport, WaitsBeforeTheFirstReadAsTheTimeModeAsks) {
    m_script->AnswerWith(ResponseFrame({}, 0x9000));
    ASSERT_EQ(Send(Bytes(200, 0x11), 64, 0x10000000), QXR_OK);
    // Waits are recorded in the units that the polling test divides by 1000 to get milliseconds.
    // 30 units times 700 is 21000, so 21 ms before the first read.
    EXPECT_EQ(m_waiter->waits, std::vector<std::uint32_t>{30 * 700});
}

// readsWithoutAnswer reads return readError, or succeed with no answer when it is 0, before the
// answer frame; sleptMs leaves out the pre-read wait.
struct PollCase {
    const char* what;
    std::uint32_t timeMode;
    int readsWithoutAnswer;
    int readError;  // 0: reads succeed without an answer
    QXR status;
    std::uint64_t sleptMs;
    std::size_t reads;
};

TEST_F(HidTransport, PollingSleepsByItsScheduleAndGivesUpAtItsLimit) {
    const PollCase cases[] = {
        {"five failed reads, answer in the sixth", 1, 5, EIO, QXR_OK, 1, 6},
        {"never an answer: 19 table delays, then 1 s each until 15 s", 1, 1000, 0, QXR_RECV_FAILED,
         14244, 30},
        {"reads that time out plan 1 s each", 1, 1000, ETIMEDOUT, QXR_RECV_FAILED, 14000, 15},
        {"RSA-1024 generation polls every 2 ms", 0x02000002, 3, 0, QXR_OK, 6, 4},
        {"RSA-2048 generation, longer first delays", 0x02000003, 4, 0, QXR_OK, 320, 5},
        {"RSA-1024 generation gives up at 25 s", 0x02000002, 1000, ETIMEDOUT, QXR_RECV_FAILED,
         24000, 25},
        {"low nibble 3 gives up at 50 s", 0x03000003, 1000, ETIMEDOUT, QXR_RECV_FAILED, 49000, 50},
    };
    for (const PollCase& c : cases) {
        m_script->reads.clear();
        m_script->readRequests.clear();
        m_waiter->waits.clear();
        // The read list is rebuilt for each case: first the reads with no answer, then the answer
        // frame.
        for (int i = 0; i < c.readsWithoutAnswer; ++i) m_script->reads.push_back({c.readError, {}});
        m_script->AnswerWith(ResponseFrame({}, 0x9000));
        EXPECT_EQ(Send(Hex("00 84 00 00 08"), 64, c.timeMode), c.status) << c.what;
        // The same pre-read wait the transport makes, subtracted so that sleptMs counts only the
        // sleeps between reads. For example, a read that times out is planned as 1 s, so at the 15
        // s limit there are 15 reads with 14 s slept between them.
        const std::uint32_t preRead = PreReadWaitUnits(c.timeMode, 5) * 700;
        EXPECT_EQ(m_waiter->TotalMs() - preRead / 1000, c.sleptMs) << c.what;
        EXPECT_EQ(m_script->readRequests.size(), c.reads) << c.what;
    }
}

TEST_F(HidTransport, AKeyThatIsGoneEndsTheExchangeAtOnce) {
    // Each of these errors counts as the key gone: one write and no retry, and a read error ends
    // the exchange without a polling sleep.
    for (int error : {ENODEV, ENOTCONN, ECONNABORTED, ESHUTDOWN}) {
        m_script->written.clear();
        m_script->writes = {error};
        EXPECT_EQ(Send(Hex("00 84 00 00 08")), QXR_DEVICE_REMOVED) << error;
        EXPECT_EQ(m_script->written.size(), 1u) << "no second write";

        m_waiter->waits.clear();
        m_script->reads = {{0, {}}, {error, {}}};
        EXPECT_EQ(Send(Hex("00 84 00 00 08")), QXR_DEVICE_REMOVED) << error;
        EXPECT_EQ(m_waiter->waits.size(), 0u) << "no wait after the key went";
    }
    // After __Close any send reports the key removed, not a send failure.
    m_device.__Close();
    EXPECT_EQ(Send(Hex("00 84 00 00 08")), QXR_DEVICE_REMOVED);
}

TEST_F(HidTransport, FailedWritesAreTriedTenTimes) {
    // Three failed writes and then a fourth that succeeds give 4 written. Ten failures give
    // SEND_FAILED and no read at all.
    m_script->writes = {EIO, EPIPE, EIO};
    m_script->AnswerWith(ResponseFrame({}, 0x9000));
    EXPECT_EQ(Send(Hex("00 84 00 00 08")), QXR_OK);
    EXPECT_EQ(m_script->written.size(), 4u);

    m_script->written.clear();
    m_script->readRequests.clear();
    m_script->writes.assign(10, EIO);
    EXPECT_EQ(Send(Hex("00 84 00 00 08")), QXR_SEND_FAILED);
    EXPECT_EQ(m_script->written.size(), 10u);
    EXPECT_TRUE(m_script->readRequests.empty());
}

// A write that timed out may have reached the key. An answer frame in the read-back is the
// command's answer: a VERIFY sent twice would cost two tries.
TEST_F(HidTransport, ReadBackAfterATimedOutWriteTakesTheAnswerItHolds) {
    // The write times out, one read-back follows after a wait of 200000, and it finds the 63 C2
    // answer, so the VERIFY is not written a second time.
    m_script->writes = {ETIMEDOUT};
    m_script->AnswerWith(ResponseFrame({}, 0x63C2));
    EXPECT_EQ(Send(Hex("00 20 00 01 04 31 32 33 34")), kWrongPin);
    EXPECT_EQ(m_script->written.size(), 1u);
    EXPECT_EQ(m_script->readRequests.size(), 1u);
    EXPECT_EQ(m_waiter->waits, std::vector<std::uint32_t>{200000});
}

TEST_F(HidTransport, ReadBackWithoutAWholeAnswerFrameWritesAgain) {
    Bytes overlong = Hex("52 07 F5 01 02");  // L claims more than the report holds
    struct {
        const char* what;
        HidPortScript::Read readBack;
    } cases[] = {
        {"no answer yet", {0, {}}},
        {"frame longer than the report", {0, overlong}},
        {"frame longer than the bytes received", {0, ResponseFrame(Bytes(40, 1), 0x9000), 20}},
        {"read-back fails", {EIO, {}}},
    };
    // Each read-back that holds no whole frame leads to exactly one more write, whose answer AA is
    // then read.
    for (const auto& c : cases) {
        m_script->written.clear();
        m_script->writes = {ETIMEDOUT};
        m_script->reads = {c.readBack};
        m_script->AnswerWith(ResponseFrame(Hex("AA"), 0x9000));
        EXPECT_EQ(Send(Hex("00 84 00 00 01")), QXR_OK) << c.what;
        EXPECT_EQ(Reply(), Hex("AA")) << c.what;
        EXPECT_EQ(m_script->written.size(), 2u) << c.what;
    }
    // Reads that time out too leave one more write.
    m_script->written.clear();
    // The second write also times out and its read-back times out too, so the exchange stops after
    // two writes even though a third error is scripted.
    m_script->writes = {ETIMEDOUT, ETIMEDOUT, ETIMEDOUT};
    m_script->reads = {{ETIMEDOUT, {}}, {ETIMEDOUT, {}}};
    EXPECT_EQ(Send(Hex("00 84 00 00 01")), QXR_SEND_FAILED);
    EXPECT_EQ(m_script->written.size(), 2u);
}

TEST_F(HidTransport, AnswerReadsAreBoundedByWhatTheDeviceGave) {
    struct {
        const char* what;
        HidPortScript::Read read;
        QXR status;
    } cases[] = {
        {"hidraw counts the id byte", {0, ResponseFrame(Hex("01 02"), 0x9000), 2047}, QXR_OK},
        {"hidraw leaves the id byte out", {0, ResponseFrame(Hex("01 02"), 0x9000), 2046}, QXR_OK},
        {"short report holding the frame", {0, ResponseFrame(Hex("01 02"), 0x9000), 8}, QXR_OK},
        {"frame past the bytes received",
         {0, ResponseFrame(Hex("01 02"), 0x9000), 6},
         QXR_RECV_FAILED},
        {"frame past the report", {0, Hex("52 07 FC")}, QXR_RECV_FAILED},
        {"frame longer than any frame", {0, Hex("52 07 F5")}, QXR_RECV_FAILED},
    };
    // The third value of a Read is the byte count the port reports. 2047 and 2046 show the id byte
    // may be counted or not, while 6 bytes are too few for the frame. 07 FC passes the report, and
    // 07 F5 (2037) passes the 2036 a frame may hold.
    for (const auto& c : cases) {
        m_script->reads = {c.read};
        EXPECT_EQ(Send(Hex("00 84 00 00 02")), c.status) << c.what;
        if (c.status == QXR_OK) {
            EXPECT_EQ(Reply(), Hex("01 02")) << c.what;
        }
    }
}

// sendStatus and readHead are checked only when the open succeeds; an empty readHead means the
// read request is not checked.
struct OpenCase {
    const char* what;
    Bytes descriptor;
    int descriptorError;
    QXR openStatus;
    QXR sendStatus;
    Bytes readHead;  // id and length of the reads
};

TEST(HidTransportOpen, TheReportDescriptorDecidesWhetherAndHowTheKeyIsUsed) {
    // 255 feature reports of 64 bytes each, ids 1 to 255, which the open rejects.
    Bytes tooMany;
    {
        std::vector<std::pair<std::uint8_t, std::uint16_t>> reports;
        for (int id = 1; id <= 255; ++id) reports.push_back({static_cast<std::uint8_t>(id), 64});
        tooMany = FeatureDescriptor(reports);
    }
    // With two equal largest reports the first, report 2, is read. A descriptor with an unnumbered
    // report or no feature report still opens, but every send then fails.
    const OpenCase cases[] = {
        {"equal largest reports: the first", FeatureDescriptor({{1, 64}, {2, 255}, {3, 255}}), 0,
         QXR_OK, QXR_OK, Hex("02 01 00")},
        {"unnumbered report",
         Hex("06 00 FF 09 01 A1 01 75 08 95 40 B1 02 C0"),
         0,
         QXR_OK,
         QXR_SEND_FAILED,
         {}},
        {"no feature report",
         Hex("06 00 FF 09 01 A1 01 75 08 95 40 81 02 C0"),
         0,
         QXR_OK,
         QXR_SEND_FAILED,
         {}},
        {"255 feature reports", tooMany, 0, QXR_DEVICE_ERROR, 0, {}},
        {"truncated item", Hex("06 00 FF 09 01 A1 01 75 08 96 40"), 0, QXR_DEVICE_ERROR, 0, {}},
        {"descriptor unreadable", FeatureDescriptor({{1, 64}}), EIO, QXR_DEVICE_ERROR, 0, {}},
    };
    for (const OpenCase& c : cases) {
        auto script = std::make_shared<HidPortScript>();
        script->descriptor = c.descriptor;
        script->descriptorError = c.descriptorError;
        CTestDevHID device(std::make_unique<CScriptedHidPort>(script),
                           std::make_shared<CRecordingWaiter>());
        ASSERT_EQ(device.__Open("/dev/hidraw0"), c.openStatus) << c.what;
        // A failed open leaves nothing to send on.
        if (c.openStatus != QXR_OK) continue;
        script->AnswerWith(ResponseFrame({}, 0x9000));
        const Bytes apdu = Hex("00 84 00 00 08");
        std::uint8_t reply[16];
        std::uint32_t replyLength = sizeof reply;
        EXPECT_EQ(device.__SendAPDU(apdu.data(), 5, reply, &replyLength, 1), c.sendStatus)
            << c.what;
        if (!c.readHead.empty()) {
            EXPECT_EQ(script->readRequests.at(0), c.readHead) << c.what;
        }
    }

    // A node that cannot be opened gives DEVICE_ERROR, as a bad descriptor does, and not
    // DEVICE_REMOVED.
    auto script = std::make_shared<HidPortScript>();
    script->openError = ENOENT;
    CTestDevHID device(std::make_unique<CScriptedHidPort>(script),
                       std::make_shared<CRecordingWaiter>());
    EXPECT_EQ(device.__Open("/dev/hidraw9"), QXR_DEVICE_ERROR);
}

}  // namespace
