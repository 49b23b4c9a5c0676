// The device operations against scripted card answers: malformed, short and unusual
// replies, and the legacy gates, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Hex.h"
#include "ScriptedDevice.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "device/CardFacts.h"
#include "platform/NamedObjects.h"

namespace {

// Version and date replies that the open consumes. Open answers its version query with one and its
// date query with the other, so a test chooses the card's behaviour by the pair it passes: the
// newest version for the text serial, and the legacy date for the locked-application gate.
constexpr const char* kSecondGeneration = "02 03 02 00";
constexpr const char* kNewCOS = "03 01 03 00";
constexpr const char* kLegacyDate = "20 20 11 20";
constexpr const char* kCurrentDate = "20 21 09 10";

// Each test gets a fresh script and a path made unique by process id and test name. The named
// mutex, the card facts and the PIN cache that TearDown removes are then never shared between
// tests.
class DeviceReplies : public testing::Test {
protected:
    void TearDown() override {
        if (m_pDevice) m_pDevice->Release();
        // Fails the test when scripted exchanges were left unused, and reports how many remain.
        EXPECT_TRUE(m_script->Done()) << m_script->expected.size() << " exchanges not made";
        CNamedMutex::Remove(DeviceMutexName(m_path));
        CCardFacts::Remove(m_path);
        // Detaching the layer and removing the PIN cache keeps state from one test out of the
        // next.
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
    }

    // The two Expect calls follow the order of the open's queries: version first, then date.
    // ASSERT_EQ inside a void helper returns only from Open, so the caller goes on with m_pDevice
    // still null if the open fails.
    void Open(const char* version = kSecondGeneration, const char* date = kCurrentDate) {
        m_script->Expect(Hex("80 32 00 04 00"), Hex(version));
        m_script->Expect(Hex("80 32 00 05 00"), Hex(date));
        IDevice* device = nullptr;
        ASSERT_EQ(CDevice::OpenAndInit(std::make_unique<CScriptedDevice>(m_script), m_path.c_str(),
                                       0, &device),
                  QXR_OK);
        // Set only after OpenAndInit succeeded, so TearDown never releases a device that failed to
        // open.
        m_pDevice = device;
    }

    // The key opened again, by a new device object.
    void Reopen() {
        // The old object is released first, so the next GetSNAndCustomerID reads the record again
        // instead of using one kept by the previous open.
        if (m_pDevice) m_pDevice->Release();
        m_pDevice = nullptr;
        Open();
    }

    void Expect(const char* command, const char* answer, std::uint16_t sw = 0x9000) {
        m_script->Expect(Hex(command), Hex(answer), sw);
    }

    // Shared with the scripted device, so the script outlives the device's release and TearDown
    // can still check it.
    std::shared_ptr<ApduScript> m_script = std::make_shared<ApduScript>();
    std::string m_path = "/dev/hidraw-replies-" + std::to_string(::getpid()) + "-" +
                         testing::UnitTest::GetInstance()->current_test_info()->name();
    IDevice* m_pDevice = nullptr;
};

// The record answered to the read and the status expected. The serial and customer ID are checked
// only when the status is QXR_OK.
struct SerialCase {
    const char* record;
    QXR status;
    const char* serial;
    std::uint16_t customerId;
};

TEST_F(DeviceReplies, SerialNumberRecords) {
    // The first three records are accepted, each laid out differently. The last five are refused
    // with QXR_INVALID_DATA, and for them nothing written to the outputs is checked.
    const SerialCase cases[] = {
        {"03 08 01 02 03 04 05 06 07 08 05 06 41 42 23 31 46 30", QXR_OK, "0102030405060708",
         0x01F0},
        {"05 04 51 58 56 4B 03 08 01 02 03 04 05 06 07 08", QXR_OK, "0102030405060708", 0},
        {"09 01 00 03 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 05 03 23 61 62", QXR_OK,
         "00112233445566778899AABBCCDDEEFF", 0xAB},
        {"03 0A 01 02 03 04 05 06 07 08 09 0A 05 01 23", QXR_INVALID_DATA, "", 0},
        {"03 08 01 02 03 04 05 06 07 08", QXR_INVALID_DATA, "", 0},
        {"05 05 23 30 36 35 32", QXR_INVALID_DATA, "", 0},
        {"03 08 01 02 03 04 05 06 07 08 05 09 23 31", QXR_INVALID_DATA, "", 0},
        {"03", QXR_INVALID_DATA, "", 0},
    };
    // A record is read once an open: each case opens the key afresh.
    for (const SerialCase& c : cases) {
        Reopen();
        Expect("80 32 00 00 31", c.record);
        char serial[kSerialTextSize] = {};
        // Starts at 0xFFFF so that a case expecting 0 proves the call wrote the value.
        std::uint16_t customerId = 0xFFFF;
        EXPECT_EQ(m_pDevice->GetSNAndCustomerID(serial, &customerId), c.status) << c.record;
        if (c.status != QXR_OK) continue;
        EXPECT_STREQ(serial, c.serial) << c.record;
        EXPECT_EQ(customerId, c.customerId) << c.record;
    }
    // The serial alone needs no identity text. A record is kept for the open until a walk
    // fails on it; it is then read again.
    Expect("80 32 00 00 31", "03 08 01 02 03 04 05 06 07 08");
    // Only one record read is scripted for the two GetSN calls below, so the second call must be
    // answered from the kept record.
    char serial[kSerialTextSize] = {};
    for (int i = 0; i < 2; ++i) {
        std::memset(serial, 0, sizeof serial);
        EXPECT_EQ(m_pDevice->GetSN(serial, SN_READ_MODE_RECORD), QXR_OK);
        EXPECT_STREQ(serial, "0102030405060708");
    }
    std::uint16_t customerId = 0;
    // Fails on the kept record because it has no identity text, and this drops the record. That is
    // why a fresh read is scripted next.
    EXPECT_EQ(m_pDevice->GetSNAndCustomerID(serial, &customerId), QXR_INVALID_DATA);
    Expect("80 32 00 00 31", "03 08 01 02 03 04 05 06 07 08 05 02 23 31");
    EXPECT_EQ(m_pDevice->GetSNAndCustomerID(serial, &customerId), QXR_OK);
    EXPECT_EQ(customerId, 1u);
}

TEST_F(DeviceReplies, SerialTextOfTheNewestCOS) {
    Open(kNewCOS);
    // Left uninitialised: it is read only after QXR_OK.
    char serial[kSerialTextSize];
    // Both replies are refused. The 2-byte reply is too short, while the 3-byte reply below is
    // accepted. The 33-byte reply is one more than the 0x20 = 32 bytes the command asks for.
    for (const char* reply : {"41 42",
                              "30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 "
                              "30 31 32 33 34 35 36 37 38 39 30 31 32"}) {
        Expect("80 B4 00 00 20", reply);
        EXPECT_EQ(m_pDevice->GetSN(serial, SN_READ_MODE_TEXT), QXR_INVALID_DATA) << reply;
    }
    Expect("80 B4 00 00 20", "41 42 43");
    ASSERT_EQ(m_pDevice->GetSN(serial, SN_READ_MODE_TEXT), QXR_OK);
    EXPECT_STREQ(serial, "ABC");
}

TEST_F(DeviceReplies, LabelLengthIsBoundedByReplyAndBuffer) {
    Open();
    // Eight bytes more than the label text, filled with '#' below, so that a write past the text
    // or a missing terminator shows in the compared string.
    char label[kLabelTextSize + 8];
    // The leading byte is a length of 5, but only two bytes follow it.
    Expect("80 32 00 03 22", "05 41 42");
    EXPECT_EQ(m_pDevice->GetLabel(label), QXR_INVALID_DATA);
    Expect("80 32 00 03 22", "");
    EXPECT_EQ(m_pDevice->GetLabel(label), QXR_INVALID_DATA);
    // Length byte 0x28 = 40 followed by 40 bytes, more than a label holds. The label comes back
    // cut to 32 characters.
    std::string reply = "28";
    for (int i = 0; i < 40; ++i) reply += " 78";
    Expect("80 32 00 03 22", reply.c_str());
    std::memset(label, '#', sizeof(label));
    ASSERT_EQ(m_pDevice->GetLabel(label), QXR_OK);
    EXPECT_EQ(std::string(label), std::string(32, 'x'));
    // Answered again without a command until the label is written.
    std::memset(label, '#', sizeof(label));
    ASSERT_EQ(m_pDevice->GetLabel(label), QXR_OK);
    EXPECT_EQ(std::string(label), std::string(32, 'x'));
    // Writing the label drops the kept copy, so the GetLabel that follows sends its command again.
    Expect("80 30 00 03 05 06 03 41 42 43", "");
    EXPECT_EQ(m_pDevice->SetLabel("ABC"), QXR_OK);
    Expect("80 32 00 03 22", "03 41 42 43");
    ASSERT_EQ(m_pDevice->GetLabel(label), QXR_OK);
    EXPECT_STREQ(label, "ABC");
}

// The version reply of the open gives the device information its versions; a reply too
// short for them is asked again there, and refused.
TEST_F(DeviceReplies, TheVersionsComeFromTheOpensVersionReply) {
    // A three-byte version reply, one byte shorter than kSecondGeneration. The open accepts it,
    // but GetDevInfo asks for the version again and refuses the same three bytes.
    Open("02 03 02");
    Expect("80 32 00 03 22", "01 4C");
    Expect("80 32 00 00 31", "03 08 01 02 03 04 05 06 07 08");
    Expect("80 32 00 04 00", "02 03 02");
    DevInfoRecord record;
    EXPECT_EQ(m_pDevice->GetDevInfo(&record), QXR_INVALID_DATA);
}

// Replies shorter than the fields read from them are refused, not read past their end.
TEST_F(DeviceReplies, ShortRepliesAreRefused) {
    Open();
    std::uint8_t random[8];
    // Seven bytes answered to a request for eight.
    Expect("00 84 00 00 08", "01 02 03 04 05 06 07");
    EXPECT_EQ(m_pDevice->GetChallenge(random, 8), QXR_INVALID_DATA);
    // No exchange is scripted for lengths 0 and 256: both are refused by the length check alone.
    EXPECT_EQ(m_pDevice->GetChallenge(random, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->GetChallenge(random, 256), QXR_INVALID_PARAM);
    std::uint16_t dfId = 0;
    Expect("80 A6 00 00 02", "4F");
    EXPECT_EQ(m_pDevice->GetCurrentDFFid(&dfId), QXR_INVALID_DATA);
    std::uint8_t config = 0;
    Expect("80 32 00 06 01", "");
    EXPECT_EQ(m_pDevice->GetConfigByte(&config), QXR_INVALID_DATA);
    std::uint32_t a = 0, b = 0, c = 0;
    Expect("80 32 00 07 00", "38 05");
    EXPECT_EQ(m_pDevice->GetAlgCapability(&a, &b, &c), QXR_INVALID_DATA);
    PINInfo info;
    Expect("00 20 00 00 00", "55");
    EXPECT_EQ(m_pDevice->GetPINInfo(&info, true), QXR_INVALID_DATA);
    std::uint32_t room = 0;
    // A five-byte room answer is refused. The three-byte answer that follows is read big-endian,
    // so 01 00 00 gives 0x10000.
    Expect("80 26 01 00 00", "00 01 00 00 00");
    EXPECT_EQ(m_pDevice->GetAvailableRoom(&room), QXR_INVALID_DATA);
    Expect("80 26 01 00 00", "01 00 00");
    ASSERT_EQ(m_pDevice->GetAvailableRoom(&room), QXR_OK);
    EXPECT_EQ(room, 0x10000u);

    Expect("80 32 00 03 22", "01 4C");
    // The record is cut short after its first two data bytes, so the whole information query
    // fails.
    Expect("80 32 00 00 31", "03 08 01 02");
    DevInfoRecord record;
    EXPECT_EQ(m_pDevice->GetDevInfo(&record), QXR_INVALID_DATA);
}

// The record is complete when configuration and room cannot be read; only the free room's
// failure is reported.
TEST_F(DeviceReplies, DeviceInformationSurvivesFailedQueries) {
    Open();
    Expect("80 32 00 03 22", "03 4B 45 59");
    Expect("80 32 00 00 31", "03 08 01 02 03 04 05 06 07 08");
    // The configuration query fails with 6D00 and configByte stays 0. The total-room query fails
    // with 6A86, yet totalRoom reads 0x10000.
    Expect("80 32 00 06 01", "", 0x6D00);
    Expect("80 32 00 07 00", "38 05 07");
    Expect("80 26 00 00 00", "", 0x6A86);
    Expect("80 26 01 00 00", "", 0x6F00);
    DevInfoRecord info;
    // The returned status is 0xC0000000 combined with the free-room query's status word 6F00.
    // freeRoom and maxBufferLength are still filled in.
    EXPECT_EQ(m_pDevice->GetDevInfo(&info), 0xC0006F00);
    EXPECT_STREQ(info.label, "KEY");
    EXPECT_EQ(info.configByte, 0);
    EXPECT_EQ(info.algCapability[1], 0x07u);
    EXPECT_EQ(info.totalRoom, 0x10000u);
    EXPECT_EQ(info.freeRoom, 256u);
    EXPECT_EQ(info.maxBufferLength, 128u);
}

// A block that comes back short is followed by one right behind it.
TEST_F(DeviceReplies, ReadBlocksFollowWhatArrived) {
    Open();
    Expect("00 A4 00 00 02 EF 02", "");
    // The first block asks for 0xF0 = 240 bytes and gets all 240.
    m_script->Expect(Hex("00 B0 00 00 F0"), Filled(240, 0x11));
    // Asked at offset 240, this block returns only 100 bytes, so the next read starts at 240 + 100
    // = 340 = 0x154.
    m_script->Expect(Hex("00 B0 00 F0 F0"), Filled(100, 0x22));
    // 340 + 240 = 580 = 0x244 is where the last read starts, asking for the 600 − 580 = 20 = 0x14
    // bytes left. Status 6B00 ends the read at 580 bytes.
    m_script->Expect(Hex("00 B0 01 54 F0"), Filled(240, 0x33));
    m_script->Expect(Hex("00 B0 02 44 14"), {}, 0x6B00);
    Bytes out(600, 0xEE);
    std::uint32_t length = 600;
    ASSERT_EQ(m_pDevice->ReadFile(0xEF02, 0, out.data(), &length, FILE_TRANSFER_PLAIN), QXR_OK);
    EXPECT_EQ(length, 580u);
    // Bytes 230 to 249 straddle the boundary at 240, between the first block and the short second
    // one.
    EXPECT_EQ(Bytes(out.begin() + 230, out.begin() + 250),
              Bytes({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                     0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}));
    EXPECT_EQ(out[339], 0x22);
    EXPECT_EQ(out[340], 0x33);
    // The byte just past the 580 read keeps the buffer's 0xEE fill.
    EXPECT_EQ(out[580], 0xEE);
}

TEST_F(DeviceReplies, LockedApplicationOfALegacyCOS) {
    Open(kSecondGeneration, kLegacyDate);
    // With the legacy date, status 9303 makes the device ask for the current DF. Its answer 4F 02
    // matches the requested file, so the select succeeds.
    Expect("00 A4 00 00 02 4F 02", "", 0x9303);
    Expect("80 A6 00 00 02", "4F 02");
    EXPECT_EQ(m_pDevice->SelectFile(0x4F02), QXR_OK);
    // The same 9303 for 4F03 meets a current DF of 4F02, so this select is reported locked.
    Expect("00 A4 00 00 02 4F 03", "", 0x9303);
    Expect("80 A6 00 00 02", "4F 02");
    EXPECT_EQ(m_pDevice->SelectFile(0x4F03), QXR_SW_APP_LOCKED);
    // For DF01 no current-DF query is scripted: 9303 alone gives QXR_SW_APP_LOCKED.
    Expect("00 A4 00 00 02 DF 01", "", 0x9303);
    EXPECT_EQ(m_pDevice->SelectFile(0xDF01), QXR_SW_APP_LOCKED);

    // The SO gate: no tries left, nothing sent.
    Expect("00 20 00 01 00", "80 00");
    // Only the try-counter query goes out. Its answer stops VerifyPIN, and ChangePIN below, before
    // any PIN is sent.
    EXPECT_EQ(m_pDevice->VerifyPIN("so", PIN_TYPE_SO), QXR_PIN_LOCKED);
    Expect("00 20 00 01 00", "8A 00");
    EXPECT_EQ(m_pDevice->ChangePIN("so", "new", PIN_TYPE_SO), QXR_PIN_LOCKED);
}

TEST_F(DeviceReplies, WithoutTheLegacyFlagTheCardDecides) {
    Open(kSecondGeneration, kCurrentDate);
    Expect("00 A4 00 00 02 4F 02", "", 0x9303);
    // With the current date, 9303 maps straight to QXR_SW_APP_LOCKED, with no current-DF query.
    EXPECT_EQ(m_pDevice->SelectFile(0x4F02), QXR_SW_APP_LOCKED);
    Expect("00 20 00 00 00", "", 0x6A88);
    std::uint32_t tries = 9;
    // Status 6A88 is returned as 0xC0006A88, and the count, preset to 9, is set to 0.
    EXPECT_EQ(m_pDevice->GetPinTryCounter(&tries, PIN_TYPE_USER), 0xC0006A88);
    EXPECT_EQ(tries, 0u);
}

}  // namespace
