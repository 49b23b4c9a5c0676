// The MF steps of key formatting in-process against the virtual key, whose OpenSSL
// cryptography checks the cryptograms and MACs the library computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "device/Device.h"
#include "pkcs11/ModuleEnvironment.h"
#include "skf/device/KeyFormatter.h"
#include "virtualkey/card/VirtualCard.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The device layer's commands go straight to the card.
class CCardDevice : public CDevice {
public:
    // Holds a reference only: the fixture declares the card before the device pointer and releases
    // the device in TearDown.
    explicit CCardDevice(CVirtualCard& card) : m_card(card) {}

protected:
    QXR __Open(const char*) override { return QXR_OK; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t) override {
        // The card's answer is the reply data followed by two status bytes. An answer of 5 bytes
        // gives 3 bytes of data and status bytes such as 90 00.
        const Bytes answer = m_card.Transmit(apdu, length);
        const std::size_t dataLength = answer.size() - 2;
        // The caller's buffer is checked before anything is copied into it. On success,
        // *replyLength becomes the data length without the status bytes.
        if (dataLength > *replyLength) return QXR_BUFFER_TOO_SMALL;
        std::copy_n(answer.begin(), dataLength, reply);
        *replyLength = static_cast<std::uint32_t>(dataLength);
        // The status bytes are turned into the device layer's own result code.
        return CardStatusToQXR(answer[dataLength], answer[dataLength + 1]);
    }

private:
    CVirtualCard& m_card;
};

class KeyFormatterSteps : public testing::TestWithParam<CardProfile> {
protected:
    void SetUp() override {
        // Opens the device layer over the card under the name "formatter-steps". Each test starts
        // from a new card per profile.
        ASSERT_EQ(CDevice::OpenAndInit(std::make_unique<CCardDevice>(m_card), "formatter-steps", 0,
                                       &m_pDevice),
                  QXR_OK);
        // The keys formatting writes, kept in m_keys so that the tests can authenticate with
        // m_keys.formatAuthKey.
        ASSERT_EQ(MakeMFKeys(&m_keys), QXR_OK);
    }
    void TearDown() override {
        // The device is released before the device layer detaches.
        if (m_pDevice) m_pDevice->Release();
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
    }

    QXR Erase() {
        const std::uint8_t erase[] = {0x80, 0x0E, 0x00, 0x00, 0x00};
        std::uint8_t reply[16];
        std::uint32_t length = sizeof reply;
        // Sends the erase command straight to the card; the MF must be gone afterwards only when
        // an authentication succeeded first.
        return m_pDevice->SendAPDU(erase, sizeof erase, reply, &length, 1);
    }

    QXR SendBuilt(std::uint16_t fileId, const FileCreateParams& params) {
        std::uint8_t command[kMaxBuiltCommandLength];
        std::uint32_t length = sizeof command;
        std::uint32_t timeMode = 0;
        // The command builder both encodes the create command and chooses the time mode it is sent
        // with. Nothing is sent when building fails.
        QXR status = m_pDevice->GetCommandBuilder()->QXCreateFile(command, &length, &timeMode,
                                                                  fileId, params);
        std::uint8_t reply[16];
        std::uint32_t replyLength = sizeof reply;
        if (status == QXR_OK)
            status = m_pDevice->SendAPDU(command, length, reply, &replyLength, timeMode);
        return status;
    }

    // A new MF whose key file holds the MF keys of formatting.
    void MakeMFWithKeys() {
        // Creates the MF, selects 0x3F00, and creates key file 0x0000 of 0x300 bytes before the
        // keys are loaded into it.
        ASSERT_EQ(CreateMF(m_pDevice), QXR_OK);
        ASSERT_EQ(m_pDevice->SelectFile(0x3F00), QXR_OK);
        FileCreateParams keyFile;
        keyFile.fileClass = FILE_CLASS_KEY;
        keyFile.size = 0x300;
        keyFile.accessByte1 = keyFile.accessByte2 = 0xF0;
        ASSERT_EQ(SendBuilt(0x0000, keyFile), QXR_OK);
        std::uint8_t record[kFormatRecordSize] = {};
        // A record with only its authentication key length set to 16.
        record[kFormatAuthKeyLengthOffset] = 16;
        ASSERT_EQ(LoadMFKeys(m_pDevice, m_keys, record), QXR_OK);
    }

    // No HID keys are set up; the device here is the card itself.
    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::None};
    CVirtualCard m_card{GetParam()};
    IDevice* m_pDevice = nullptr;
    MFKeys m_keys;
};

TEST_P(KeyFormatterSteps, TheMFIsMadeOnceAndHoldsTheKeysFormattingWrites) {
    ASSERT_NO_FATAL_FAILURE(MakeMFWithKeys());
    // A second MF is refused by the card.
    EXPECT_EQ(CreateMF(m_pDevice), QXR_SW_FILE_EXISTS);
    std::uint8_t record[kFormatRecordSize] = {};
    record[kFormatAuthKeyLengthOffset] = 16;
    // Loading the keys again into the same key file is refused.
    EXPECT_EQ(LoadMFKeys(m_pDevice, m_keys, record), QXR_SW_CONDITIONS_NOT_SATISFIED)
        << "the card keeps its records";
}

TEST_P(KeyFormatterSteps, BothAuthenticationsUnlockTheEraseOnlyWithTheFormatKey) {
    CCardKey otherKey;
    std::fill_n(otherKey.Data(), otherKey.Size(), 0x42);
    struct Case {
        const char* name;
        QXR (*authenticate)(IDevice*, const CCardKey&);
    };
    for (const Case& c : {Case{"cryptogram and MAC", ExternalAuth},
                          Case{"cryptogram and zeros", ExternalAuthToClear}}) {
        SCOPED_TRACE(c.name);
        // Each case makes a new MF, because the successful erase of the case before removed it.
        ASSERT_NO_FATAL_FAILURE(MakeMFWithKeys());
        // A key filled with 0x42 fails to authenticate, and the erase after it is refused with a
        // status of its own.
        EXPECT_EQ(c.authenticate(m_pDevice, otherKey), 0xC0006984u);
        EXPECT_EQ(Erase(), 0xC0006982u);
        // The format key opens the erase, and after it the card has no MF.
        EXPECT_EQ(c.authenticate(m_pDevice, m_keys.formatAuthKey), QXR_OK);
        EXPECT_EQ(Erase(), QXR_OK);
        EXPECT_EQ(m_card.State().mf, nullptr);
    }
}

// Both card profiles run every step, with the profile's name as the test name.
INSTANTIATE_TEST_SUITE_P(Profiles, KeyFormatterSteps,
                         testing::Values(CardProfile::G1, CardProfile::G3),
                         [](const auto& info) { return std::string(ProfileName(info.param)); });

}  // namespace
