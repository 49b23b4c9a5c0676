#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "AsymmetricOracle.h"
#include "CardFormatting.h"
#include "EndToEndDevice.h"
#include "Hex.h"
#include "RsaSignatureBlock.h"
#include "device/Device.h"
#include "device/DeviceMutexName.h"
#include "platform/NamedObjects.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "virtualkey/card/CardIdentity.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kKeyNode = "/dev/hidraw0";
constexpr const char* kForeignNode = "/dev/hidraw1";
constexpr const char* kLateKeyNode = "/dev/hidraw2";
constexpr const char* kSerial = "0102030405060708";

// The virtual key served as /dev/hidraw0 beside a HID device of another vendor as
// /dev/hidraw1, reached through the real enumeration and the real HID transport.
class HidEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        ::unsetenv("QXK_HID_DEVICE_FOLDER");  // the default: /dev
        m_stateFile = (m_folder.Path() / "key.state").string();
        CardSetup setup;
        setup.serial = Hex(kSerial);
        std::string fault;
        ASSERT_EQ(SaveCardState(*MakeBlankCard(setup, &fault), m_stateFile), QXR_OK);
        Serve(m_key, kKeyNode, {});
        Serve(m_foreign, kForeignNode, {"--vendor", "1234", "--product", "5678"});
    }

    void TearDown() override {
        for (const char* node : {kKeyNode, kForeignNode, kLateKeyNode})
            CNamedMutex::Remove(DeviceMutexName(node));
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
    }

    void Serve(ServedHidKey& key, const char* node, const std::vector<std::string>& options) {
        std::string fault;
        ASSERT_TRUE(key.Start(QXK_VIRTUALKEY_PROGRAM, m_stateFile, node, options, &fault)) << fault;
    }

    ScopedRegistryRoot m_registry;
    TempFolder m_folder;
    std::string m_stateFile;
    ServedHidKey m_key;
    ServedHidKey m_foreign;
};

TEST_F(HidEndToEnd, FindsTheKeyAmongHidDevicesOpensItAndReadsItsSerialNumber) {
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_HID), std::vector<std::string>{kKeyNode});

    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    EXPECT_EQ(device->GetDevType(), static_cast<std::uint32_t>(DEVICE_TYPE_HID));
    char path[kMaxDevicePath];
    ASSERT_EQ(device->GetDevName(path), QXR_OK);
    EXPECT_STREQ(path, kKeyNode);
    std::uint16_t version = 0;
    EXPECT_EQ(device->GetCOSVersion(&version), QXR_OK);
    EXPECT_EQ(version, 0x0301);

    char serial[kSerialTextSize];
    ASSERT_EQ(device->GetSN(serial, SN_READ_MODE_DEFAULT), QXR_OK);
    EXPECT_STREQ(serial, kSerial);
    std::uint16_t customerId = 0;
    ASSERT_EQ(device->GetSNAndCustomerID(serial, &customerId), QXR_OK);
    EXPECT_STREQ(serial, kSerial);
    EXPECT_EQ(customerId, kDefaultCustomerId);

    // An answer that only the largest report holds, and a command that only it carries:
    // the card read all 1500 bytes (no EF selected, rather than a wrong length).
    Bytes reply;
    ASSERT_EQ(SendApdu(device, Hex("00 84 00 00 FF"), &reply), QXR_OK);
    EXPECT_EQ(reply.size(), 255u);
    Bytes update = Hex("00 D6 00 00 00 05 DC");
    update.resize(update.size() + 1500, 0x5A);
    EXPECT_EQ(SendApdu(device, update, &reply), 0xC0006986u);
    device->Release();

    EXPECT_EQ(IDevice::CreateIDevice(kForeignNode, 0, 0, &device), QXR_DEVICE_REMOVED);
    EXPECT_EQ(device, nullptr);
}

// A wrong PIN costs exactly one try: a VERIFY the transport sent twice would cost two.
TEST_F(HidEndToEnd, AnApplicationOnTheKeyVerifiesItsPinAndTheCardSigns) {
    constexpr const char* kSoPin = "SO-12345";
    constexpr const char* kUserPin = "USER-6789";
    constexpr std::uint32_t kUserTries = 5;
    constexpr std::uint16_t kPublicFile = 0x2F31;
    constexpr std::uint16_t kPrivateFile = 0x2F11;
    constexpr std::uint32_t kModulusLength = 128;

    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    const std::unique_ptr<IDevice, void (*)(IDevice*)> release(
        device, [](IDevice* opened) { opened->Release(); });
    ASSERT_NO_FATAL_FAILURE(FormatCard(device));
    ASSERT_EQ(device->CreateApp(0x4F02, 0x4000, 0, 0, kSoPin, 8, kUserPin, kUserTries), QXR_OK);
    ASSERT_EQ(device->CreateContainerKeyFiles(0, true, true, false), QXR_OK);

    EXPECT_EQ(device->VerifyPIN("wrong", PIN_TYPE_USER), 0xC00063C0 | (kUserTries - 1));
    std::uint32_t left = 0;
    ASSERT_EQ(device->GetPinTryCounter(&left, PIN_TYPE_USER), QXR_OK);
    EXPECT_EQ(left, kUserTries - 1);
    ASSERT_EQ(device->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    ASSERT_EQ(device->GetPinTryCounter(&left, PIN_TYPE_USER), QXR_OK);
    EXPECT_EQ(left, kUserTries);

    std::uint8_t* made = nullptr;
    std::uint32_t madeLength = 0;
    ASSERT_EQ(
        device->GenAsymKeyPair(STD_ALG_RSA_1024, kPublicFile, kPrivateFile, &made, &madeLength),
        QXR_OK);
    const Bytes publicKey(made, made + madeLength);
    device->FreeBuffer(&made);
    const asym::PKey key = asym::RsaPublicKeyOfTlv(publicKey);

    Bytes hash(32);
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes block = SignatureBlock(STD_ALG_SHA256, hash, kModulusLength);
    Bytes signature(kModulusLength);
    std::uint32_t signatureLength = kModulusLength;
    ASSERT_EQ(device->RSASignData(kPrivateFile, block.data(), kModulusLength, signature.data(),
                                  &signatureLength),
              QXR_OK);
    signature.resize(signatureLength);
    EXPECT_TRUE(asym::RsaVerifies(key.get(), EVP_sha256(), hash, signature));
}

TEST_F(HidEndToEnd, AKeyPluggedInAfterTheEnumerationIsFoundWhenOpened) {
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_HID), std::vector<std::string>{kKeyNode});
    ServedHidKey late;
    Serve(late, kLateKeyNode, {});
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kLateKeyNode, 0, 0, &device), QXR_OK);
    device->Release();
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_HID), (std::vector<std::string>{kKeyNode, kLateKeyNode}));
}

TEST_F(HidEndToEnd, AKeyPulledInTheMiddleOfASessionIsReportedRemoved) {
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    Bytes reply;
    ASSERT_EQ(SendApdu(device, Hex("00 84 00 00 08"), &reply), QXR_OK);

    m_key.Kill();
    EXPECT_EQ(SendApdu(device, Hex("00 84 00 00 08"), &reply), QXR_DEVICE_REMOVED);
    EXPECT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_DEVICE_REMOVED);
    device->Close();
    device->Release();
    EXPECT_TRUE(ListedDevices(DEVICE_TYPE_HID).empty());
    EXPECT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_DEVICE_REMOVED);
}

}  // namespace
