/*
 * Drives the device layer end to end against a virtual key served as an SD card. SetUp saves a
 * blank card state, points the registry's SD folder at a folder of cards and starts the key's
 * server in it. The tests list SD devices through the real enumeration, open the key by its folder
 * and exchange commands with it. TearDown stops the server, unmounts what the test mounted and
 * removes the named mutex and shared memory the device layer uses.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "EndToEndDevice.h"
#include "Hex.h"
#include "VirtualSdFile.h"
#include "device/Device.h"
#include "device/DeviceMutexName.h"
#include "device/transports/HidEnumeration.h"
#include "platform/NamedObjects.h"
#include "platform/Registry.h"
#include "support/PrivateNamespace.h"
#include "support/ServedSdKey.h"
#include "support/TempFolder.h"
#include "virtualkey/card/CardStateFile.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The virtual key served as an SD card's root through FUSE, in the folder of served cards
// that the registry names, reached through the real enumeration and the real SD transport.
class SdEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        // PrivateNamespaceUnavailable gives a reason when the test cannot run here and null when
        // it can.
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        const std::string cards = (m_folder.Path() / "cards").string();
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, kDeviceRegistryKey, &key), ERROR_SUCCESS);
        // The SD enumeration looks in this folder, so both the served key and every medium
        // MountCard makes must live under it.
        ASSERT_EQ(key.SetValue("SDDriveFolder", RegValue::String(cards)), ERROR_SUCCESS);

        m_stateFile = (m_folder.Path() / "key.state").string();
        CardSetup setup;
        // This serial comes back in the first test's identity reply, right after that reply's two
        // leading bytes.
        setup.serial = Hex("0102030405060708");
        std::string fault;
        const auto state = MakeBlankCard(setup, &fault);
        ASSERT_TRUE(state) << fault;
        m_atr = state->identity.atr;
        ASSERT_EQ(SaveCardState(*state, m_stateFile), QXR_OK);
        m_drive = cards + "/key";
        // The served key sits at cards/key, which is the first path the listings expect.
        ASSERT_TRUE(m_key.Start(QXK_VIRTUALKEY_PROGRAM, m_stateFile, m_drive, &fault)) << fault;
    }

    void TearDown() override {
        m_key.Stop();
        // MNT_DETACH unmounts lazily, so a medium that is still in use does not stop the rest of
        // TearDown.
        for (const std::string& mount : m_mounts) ::umount2(mount.c_str(), MNT_DETACH);
        CNamedMutex::Remove(DeviceMutexName(m_drive.c_str()));
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
    }

    // A memory file system of size in the cards' folder whose root holds a valid
    // placeholder file.
    std::string MountCard(const std::string& name, const char* size) {
        const std::string folder = (m_folder.Path() / "cards" / name).string();
        fs::create_directories(folder);
        // size is a tmpfs option string such as "size=4m"; on failure nothing is recorded and the
        // empty path tells the caller.
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, size) != 0) return {};
        // Only mounts that succeeded are recorded, so TearDown unmounts nothing it did not mount.
        m_mounts.push_back(folder);
        SdMedium().WritePlaceholder(folder);
        return folder;
    }

    ScopedRegistryRoot m_registry;
    TempFolder m_folder;
    std::string m_stateFile;
    std::string m_drive;
    Bytes m_atr;
    ServedSdKey m_key;
    std::vector<std::string> m_mounts;
};

TEST_F(SdEndToEnd, FindsTheServedKeyOpensItAndTalksToIt) {
    // Media of a few megabytes hold no key, whatever their placeholder file says.
    const std::string small = MountCard("small", "size=4m");
    const std::string large = MountCard("large", "size=8m");
    ASSERT_FALSE(small.empty());
    // The 4 MB medium is left out and the 8 MB one is listed after the served key.
    ASSERT_EQ(ListedDevices(DEVICE_TYPE_SD), (std::vector<std::string>{m_drive, large}));

    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(m_drive.c_str(), 0, 0, &device), QXR_OK);
    EXPECT_EQ(device->GetDevType(), static_cast<std::uint32_t>(DEVICE_TYPE_SD));
    std::uint16_t version = 0;
    EXPECT_EQ(device->GetCOSVersion(&version), QXR_OK);
    EXPECT_EQ(version, 0x0301);

    Bytes reply;
    ASSERT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_OK);
    Bytes identity = Hex("03 08 01 02 03 04 05 06 07 08 05 09");
    for (char c : std::string("QXVK#0652")) identity.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(reply, identity);
    // The bytes this command ends with are read back unchanged by the next command.
    EXPECT_EQ(SendApdu(device, Hex("80 30 00 03 07 06 05 53 44 4B 45 59"), &reply), QXR_OK);
    ASSERT_EQ(SendApdu(device, Hex("80 32 00 03 00"), &reply), QXR_OK);
    EXPECT_EQ(reply, Hex("05 53 44 4B 45 59"));
    // The command's last byte asks for 255 bytes, and exactly that many come back.
    ASSERT_EQ(SendApdu(device, Hex("00 84 00 00 FF"), &reply), QXR_OK);
    EXPECT_EQ(reply.size(), 255u);
    char atr[kMaxDevicePath] = {};
    EXPECT_EQ(device->GetATR(atr), QXR_OK);
    EXPECT_EQ(Hex(atr), m_atr);
    Bytes longest = Hex("00 D6 00 00 00 01 E5");
    // With the seven header bytes, 485 filler bytes remain, which matches the 0x01E5 length in the
    // header.
    longest.resize(492, 0x5A);
    EXPECT_EQ(SendApdu(device, longest, &reply), 0xC0006986u);  // taken whole: no EF selected
    device->Release();
}

TEST_F(SdEndToEnd, AKeyWhoseServerWentFailsAndIsNoLongerListed) {
    // Only the served key is listed, because this test mounts no media.
    ASSERT_EQ(ListedDevices(DEVICE_TYPE_SD), std::vector<std::string>{m_drive});
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(m_drive.c_str(), 0, 0, &device), QXR_OK);
    Bytes reply;
    ASSERT_EQ(SendApdu(device, Hex("00 84 00 00 08"), &reply), QXR_OK);

    m_key.Kill();
    // The device is still open from the exchange above; once its server is killed, the next
    // exchange fails with a send error.
    EXPECT_EQ(SendApdu(device, Hex("00 84 00 00 08"), &reply), QXR_SEND_FAILED);
    device->Release();
    EXPECT_TRUE(ListedDevices(DEVICE_TYPE_SD).empty());
    // Once the key is no longer served, a new open reports the device as removed.
    EXPECT_EQ(IDevice::CreateIDevice(m_drive.c_str(), 0, 0, &device), QXR_DEVICE_REMOVED);
}

}  // namespace
