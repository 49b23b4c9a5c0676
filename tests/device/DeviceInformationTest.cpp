/*
 * Parameterized tests, run over every key setup, check what the device object reports about the
 * key against the virtual card's own state: serial and customer id, label, the device-information
 * record, total room, ATR and the info block. SerialText renders the card's serial as hex text for
 * comparison, and FirstGeneration selects the G1-only expectations. Before a step whose sent
 * commands a test inspects, it clears the transport's log with ForgetExchanges, so SentWith and
 * Exchanges see only that step's traffic.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FormattedKey.h"
#include "platform/ByteHelpers.h"

namespace {

class DeviceInformation : public FormattedKey {
protected:
    // Sizes the buffer at two characters per byte plus one (8 serial bytes give 17), then pop_back
    // drops the extra character so the 16-character result compares equal to the device's text.
    std::string SerialText() const {
        const auto& serial = m_card->State().identity.serial;
        std::string text(2 * serial.size() + 1, '\0');
        BytesToHexString(serial.data(), serial.size(), text.data());
        text.pop_back();
        return text;
    }
    bool FirstGeneration() const { return GetParam().profile == CardProfile::G1; }
};

TEST_P(DeviceInformation, IdentityOfTheKey) {
    char serial[kSerialTextSize];
    ASSERT_EQ(m_pDevice->GetSN(serial, SN_READ_MODE_DEFAULT), QXR_OK);
    EXPECT_EQ(serial, SerialText());
    std::uint16_t customerId = 0;
    char both[kSerialTextSize];
    ASSERT_EQ(m_pDevice->GetSNAndCustomerID(both, &customerId), QXR_OK);
    EXPECT_EQ(both, SerialText());
    EXPECT_EQ(customerId, kDefaultCustomerId);
    customerId = 0;
    ASSERT_EQ(m_pDevice->GetSNAndCustomerID(nullptr, &customerId), QXR_OK);
    EXPECT_EQ(customerId, kDefaultCustomerId);
    EXPECT_EQ(m_pDevice->GetSNAndCustomerID(nullptr, nullptr), QXR_INVALID_PARAM);

    // The newest COS also reads its serial as text of its own.
    EXPECT_EQ(m_pDevice->SetSNReadMode(SN_READ_MODE_TEXT), QXR_OK);
    m_pTransport->ForgetExchanges();
    const QXR status = m_pDevice->GetSN(serial, SN_READ_MODE_DEFAULT);
    // Only the newest COS answers the text read mode; the first such command must match all five
    // header bytes. Older COSes refuse with QXR_NOT_SUPPORTED and send nothing.
    if (NewCOS()) {
        ASSERT_EQ(status, QXR_OK);
        EXPECT_EQ(serial, SerialText());
        ASSERT_FALSE(SentWith(0x80, 0xB4).empty());
        EXPECT_EQ(SentWith(0x80, 0xB4).front(), Bytes({0x80, 0xB4, 0x00, 0x00, 0x20}));
    } else {
        EXPECT_EQ(status, QXR_NOT_SUPPORTED);
        EXPECT_TRUE(m_pTransport->Exchanges().empty());
    }
    // Read mode 3 is refused.
    EXPECT_EQ(m_pDevice->GetSN(serial, 3), QXR_INVALID_PARAM);
}

TEST_P(DeviceInformation, LabelsOfOneTo32Characters) {
    char label[kLabelTextSize];
    ASSERT_EQ(m_pDevice->GetLabel(label), QXR_OK);
    EXPECT_STREQ(label, m_card->State().identity.label.c_str());
    const std::string longest(32, 'L');
    ASSERT_EQ(m_pDevice->SetLabel(longest.c_str()), QXR_OK);
    ASSERT_EQ(m_pDevice->GetLabel(label), QXR_OK);
    EXPECT_EQ(label, longest);
    m_pTransport->ForgetExchanges();
    EXPECT_EQ(m_pDevice->SetLabel((longest + "L").c_str()), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->SetLabel(""), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->SetLabel(nullptr), QXR_INVALID_PARAM);
    EXPECT_TRUE(m_pTransport->Exchanges().empty());
}

TEST_P(DeviceInformation, DeviceInformationRecord) {
    const CardIdentity& identity = m_card->State().identity;
    DevInfoRecord info;
    // Filling the record with 0xCC exposes any field GetDevInfo leaves unwritten; for example,
    // reserved must come back all zeros.
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(m_pDevice->GetDevInfo(&info), QXR_OK);
    EXPECT_EQ(info.versionMajor, 1);
    EXPECT_EQ(info.versionMinor, 0);
    EXPECT_STREQ(info.manufacturer, "Tavrimon");
    EXPECT_STREQ(info.issuer, "Tavrimon");
    EXPECT_STREQ(info.label, identity.label.c_str());
    EXPECT_EQ(info.serialNumber, SerialText());
    // Version pairs are stored high byte first.
    EXPECT_EQ(info.firmwareVersion[0] << 8 | info.firmwareVersion[1], identity.cosVersion);
    EXPECT_EQ(info.hardwareVersion[0] << 8 | info.hardwareVersion[1], identity.hardwareVersion);
    EXPECT_EQ(info.configByte, identity.configByte);
    EXPECT_EQ(info.algCapability[0], identity.capability[0]);
    // Capability bytes 1 and 2 are swapped between the card and the record.
    EXPECT_EQ(info.algCapability[1], identity.capability[2]);
    EXPECT_EQ(info.algCapability[2], identity.capability[1]);
    // A G1 key reports a fixed 0x10000 rather than the card's total room.
    EXPECT_EQ(info.totalRoom, FirstGeneration() ? 0x10000u : identity.totalRoom);
    EXPECT_EQ(info.freeRoom, m_card->State().FreeRoom());
    EXPECT_EQ(info.maxEccDataLength, 32u);
    EXPECT_EQ(info.maxBufferLength, 128u);
    EXPECT_EQ(std::string(info.reserved, info.reserved + sizeof(info.reserved)),
              std::string(sizeof(info.reserved), '\0'));

    // A first-generation COS has no total-room command.
    m_pTransport->ForgetExchanges();
    std::uint32_t room = 0;
    ASSERT_EQ(m_pDevice->GetTotalRoom(&room), QXR_OK);
    // The total-room command is sent exactly when the profile is not G1.
    EXPECT_EQ(SentWith(0x80, 0x26).empty(), FirstGeneration());

    // Holds the hex text of up to 129 ATR bytes plus a terminator.
    char atr[2 * 129 + 1];
    ASSERT_EQ(m_pDevice->GetATR(atr), QXR_OK);
    std::string expected(2 * identity.atr.size() + 1, '\0');
    BytesToHexString(identity.atr.data(), identity.atr.size(), expected.data());
    EXPECT_EQ(atr, expected.substr(0, expected.size() - 1));
}

TEST_P(DeviceInformation, InfoBlockInFileAndInTheObject) {
    std::uint8_t block[kInfoBlockSize], copy[kInfoBlockSize];
    for (std::uint32_t i = 0; i < kInfoBlockSize; ++i) block[i] = static_cast<std::uint8_t>(i);
    EXPECT_NE(m_pDevice->SetInfoBlock(block, true), QXR_OK) << "no file 0xEF01 yet";
    EXPECT_EQ(m_pDevice->GetInfoBlock(copy, true), 0x30u);
    ASSERT_EQ(m_pDevice->SetInfoBlock(block, false), QXR_OK);
    ASSERT_EQ(m_pDevice->GetInfoBlock(copy, false), QXR_OK);
    EXPECT_EQ(std::memcmp(copy, block, sizeof(block)), 0);

    ASSERT_EQ(m_pDevice->CreateFile(1, 0xEF01, kInfoBlockSize, 0, 0, true), QXR_OK);
    block[0] = 0xAA;
    ASSERT_EQ(m_pDevice->SetInfoBlock(block, true), QXR_OK);
    EXPECT_EQ(CardFile(kAppId, 0xEF01)->Content(), Bytes(block, block + kInfoBlockSize));
    CVirtualCardDevice* transport = nullptr;
    // A second device object on the same card reads the block back from the file, which shows the
    // write reached the card and not only this object.
    IDevice* other = Open(m_card, &transport);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->GetInfoBlock(copy, true), QXR_OK);
    EXPECT_EQ(std::memcmp(copy, block, sizeof(block)), 0);
    other->Release();
}

INSTANTIATE_TEST_SUITE_P(Profiles, DeviceInformation, AllKeySetups(), KeySetupName);

}  // namespace
