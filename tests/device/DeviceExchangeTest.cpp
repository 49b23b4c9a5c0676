/*
 * Drives SendAPDU, GetCOSVersion and locking of a CScriptedDevice against an ApduScript, which
 * lists each expected command with its answer data and status word. The tests fix how status words
 * are handled: 9000 is dropped from the reply, and other card statuses come back as 0xC000
 * followed by the word. 6Cxx resends the command once with the card's length. 61xx is followed by
 * GET RESPONSE until the data ends or the caller's room runs out. TearDown checks that each test
 * played its script to the end.
 */
#include <gtest/gtest.h>

#include "Hex.h"
#include "ScriptedDevice.h"

namespace {

class DeviceExchange : public testing::Test {
protected:
    // The answer to the command, with the caller's reply room.
    QXR Send(const Bytes& command, std::uint32_t capacity, std::uint32_t timeMode = 1) {
        // Filling with 0xEE marks bytes the call never wrote; m_replyLength goes in as the room
        // and comes back as the reply length.
        m_reply.assign(capacity, 0xEE);
        m_replyLength = capacity;
        QXR status = m_device.SendAPDU(command.data(), command.size(), m_reply.data(),
                                       &m_replyLength, timeMode);
        return status;
    }
    // The length is clamped to the buffer, so a needed length reported beyond the room never reads
    // past it.
    Bytes Reply() const {
        return Bytes(m_reply.begin(),
                     m_reply.begin() + std::min<std::size_t>(m_replyLength, m_reply.size()));
    }
    void TearDown() override { EXPECT_TRUE(m_script->Done()) << "script not played to its end"; }

    std::shared_ptr<ApduScript> m_script = std::make_shared<ApduScript>();
    CScriptedDevice m_device{m_script};
    Bytes m_reply;
    std::uint32_t m_replyLength = 0;
};

TEST_F(DeviceExchange, PlainAnswerKeepsDataAndDropsTheStatusWord) {
    m_script->Expect(Hex("80 32 00 04 00"), Hex("01 50 00 02"), 0x9000, 2);
    EXPECT_EQ(Send(Hex("80 32 00 04 00"), 512, 2), QXR_OK);
    EXPECT_EQ(Reply(), Hex("01 50 00 02"));
}

TEST_F(DeviceExchange, CardStatusPassesThroughWithTheDataItCarried) {
    m_script->Expect(Hex("00 A4 00 00 02 4F 02"), {}, 0x6A82);
    // 6A82 comes back as 0xC0006A82 with no data.
    EXPECT_EQ(Send(Hex("00 A4 00 00 02 4F 02"), 128), 0xC0006A82u);
    EXPECT_EQ(m_replyLength, 0u);
}

TEST_F(DeviceExchange, WrongLengthIsResentOnceWithTheCardsLength) {
    // 6C20 names the length the card wants. The command is resent as its header with Le 0x20, and
    // its data byte AA is dropped.
    m_script->Expect(Hex("00 84 00 00 08 AA"), {}, 0x6C20, 3);
    m_script->Expect(Hex("00 84 00 00 20"), Filled(0x20, 0x5A), 0x9000, 1);
    EXPECT_EQ(Send(Hex("00 84 00 00 08 AA"), 512, 3), QXR_OK);
    EXPECT_EQ(Reply(), Filled(0x20, 0x5A));
}

TEST_F(DeviceExchange, WrongLengthAgainIsNotResentTwice) {
    m_script->Expect(Hex("00 84 00 00 08"), {}, 0x6C20);
    m_script->Expect(Hex("00 84 00 00 20"), {}, 0x6C10);
    // The second 6Cxx is returned as it stands rather than resent.
    EXPECT_EQ(Send(Hex("00 84 00 00 08"), 512), 0xC0006C10u);
}

TEST_F(DeviceExchange, MoreDataIsCollectedWithGetResponse) {
    // 6110 asks for 0x10 bytes through GET RESPONSE and its 6108 for 8 more; the 16 and 8 bytes
    // are joined.
    m_script->Expect(Hex("80 32 00 00 31"), {}, 0x6110);
    m_script->Expect(Hex("00 C0 00 00 10"), Filled(16, 0x11), 0x6108);
    m_script->Expect(Hex("00 C0 00 00 08"), Filled(8, 0x22), 0x9000);
    EXPECT_EQ(Send(Hex("80 32 00 00 31"), 512), QXR_OK);
    Bytes expected = Filled(16, 0x11);
    expected.insert(expected.end(), 8, 0x22);
    EXPECT_EQ(Reply(), expected);
}

TEST_F(DeviceExchange, MoreDataThanTheRoomStopsWithTheNeededLength) {
    m_script->Expect(Hex("80 32 00 00 31"), {}, 0x6110);
    m_script->Expect(Hex("00 C0 00 00 10"), Filled(16, 0x11), 0x6108);
    // After 16 bytes the card announces 8 more. 16 + 8 = 24 exceeds the room of 20, so the
    // exchange stops with 6108 and reports 24 as the length needed.
    EXPECT_EQ(Send(Hex("80 32 00 00 31"), 20), 0xC0006108u);
    EXPECT_EQ(m_replyLength, 24u);
}

TEST_F(DeviceExchange, GetResponseWithoutDataEndsTheExchange) {
    m_script->Expect(Hex("80 32 00 00 31"), {}, 0x6110);
    // An empty GET RESPONSE that still announces data would repeat forever, so it ends as a device
    // error.
    m_script->Expect(Hex("00 C0 00 00 10"), {}, 0x6110);
    EXPECT_EQ(Send(Hex("80 32 00 00 31"), 512), QXR_DEVICE_ERROR);
}

TEST_F(DeviceExchange, GetResponseFailurePassesThrough) {
    m_script->Expect(Hex("80 32 00 00 31"), {}, 0x6104);
    m_script->Expect(Hex("00 C0 00 00 04"), {}, 0x6F00);
    EXPECT_EQ(Send(Hex("80 32 00 00 31"), 512), 0xC0006F00u);
}

TEST_F(DeviceExchange, TransportThatOverrunsTheRoomIsAnError) {
    // With overreport set, the transport reports more bytes than the two-byte room holds; this is
    // a device error, not a truncated reply.
    m_script->overreport = true;
    m_script->Expect(Hex("80 32 00 04 00"), Hex("01 50"));
    EXPECT_EQ(Send(Hex("80 32 00 04 00"), 2), QXR_DEVICE_ERROR);
}

TEST_F(DeviceExchange, MalformedCallsSendNothing) {
    // A four-byte command has no length byte and is refused like the null pointers below.
    const Bytes header = Hex("80 32 00 04");
    std::uint8_t reply[4];
    std::uint32_t length = sizeof(reply);
    EXPECT_EQ(m_device.SendAPDU(header.data(), header.size(), reply, &length, 1),
              QXR_INVALID_PARAM);
    const Bytes command = Hex("80 32 00 04 00");
    EXPECT_EQ(m_device.SendAPDU(nullptr, 5, reply, &length, 1), QXR_INVALID_PARAM);
    EXPECT_EQ(m_device.SendAPDU(command.data(), command.size(), reply, nullptr, 1),
              QXR_INVALID_PARAM);
    EXPECT_EQ(m_device.SendAPDU(command.data(), command.size(), nullptr, &length, 1),
              QXR_INVALID_PARAM);
    EXPECT_TRUE(m_script->sent.empty());
}

TEST_F(DeviceExchange, COSVersionIsReadOnceAndZeroIsNotKept) {
    // The version is the first two reply bytes. A zero version is returned but not kept, so the
    // second call asks the card again; 0x0205 is kept and the third call sends nothing.
    m_script->Expect(Hex("80 32 00 04 00"), Hex("00 00 00 01"));
    m_script->Expect(Hex("80 32 00 04 00"), Hex("02 05 00 01"));
    std::uint16_t version = 0xFFFF;
    EXPECT_EQ(m_device.GetCOSVersion(&version), QXR_OK);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(m_device.GetCOSVersion(&version), QXR_OK);
    EXPECT_EQ(version, 0x0205);
    EXPECT_EQ(m_device.GetCOSVersion(&version), QXR_OK);
    EXPECT_EQ(version, 0x0205);
}

TEST_F(DeviceExchange, DeviceWithoutMutexAnswersInvalidHandleToLocking) {
    EXPECT_EQ(m_device.Lock(10), QXR_INVALID_HANDLE);
    EXPECT_EQ(m_device.Unlock(), QXR_INVALID_HANDLE);
}

}  // namespace
