/*
 * Drives CDevUdk through a CVirtualUsbDisk port whose shared UsbDiskMedium logs every SCSI
 * command. The medium also lets a test replace the answer block, raise sense, or fail the
 * pass-through or the open. Each exchange is checked as a frame written by one vendor command and
 * a 512-byte answer block read by another, whose length field bounds what reaches the caller.
 * SgIoOutcome is checked on hand-filled sg_io_hdr_t fields, and UdkProbe builds a sysfs tree in a
 * temporary folder for EnumUDKDevices to search.
 */
#include <gtest/gtest.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Hex.h"
#include "VirtualUsbDisk.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "device/CardFacts.h"
#include "device/transports/DevUdk.h"
#include "device/transports/UdkEnumeration.h"
#include "platform/NamedObjects.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Re-exports the protected open, close and exchange members so the tests can call them, and
// inherits the constructors, including the one taking only a device type.
class CTestDevUdk : public CDevUdk {
public:
    using CDevUdk::__Close;
    using CDevUdk::__Open;
    using CDevUdk::__SendAPDU;
    using CDevUdk::CDevUdk;
};

// An opened USB-disk transport whose pass-through reaches a virtual key in this process.
class UdkTransport : public testing::Test {
protected:
    // The virtual port ignores the path and succeeds while openError is 0, its starting value.
    void SetUp() override { ASSERT_EQ(m_device.__Open("/dev/sdq"), QXR_OK); }

    // Fills the whole capacity with EE and passes that capacity as the room, so bytes counted in
    // the reply length but never written show up as EE in Reply().
    QXR Send(const Bytes& apdu, std::uint32_t capacity = 512) {
        m_reply.assign(capacity, 0xEE);
        m_replyLength = capacity;
        return m_device.__SendAPDU(apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                   m_reply.data(), &m_replyLength, 1);
    }
    Bytes Reply() const { return Bytes(m_reply.begin(), m_reply.begin() + m_replyLength); }

    // An answer block holding L and the bytes after it.
    static Bytes AnswerBlock(std::uint16_t length, const Bytes& body) {
        // The block holds the marker R, then L big-endian in bytes 1 and 2, then the body from
        // byte 3; L 509 is stored as 01 FD and its body fills the block to the end.
        Bytes block(512, 0);
        block[0] = 'R';
        block[1] = static_cast<std::uint8_t>(length >> 8);
        block[2] = static_cast<std::uint8_t>(length);
        std::copy(body.begin(), body.end(), block.begin() + 3);
        return block;
    }

    // The medium is shared with the port, so the test sees and steers what the device's commands
    // reach.
    std::shared_ptr<UsbDiskMedium> m_medium = std::make_shared<UsbDiskMedium>();
    CTestDevUdk m_device{DEVICE_TYPE_USB_DISK, std::make_unique<CVirtualUsbDisk>(m_medium)};
    Bytes m_reply;
    std::uint32_t m_replyLength = 0;
};

// The write CDB FA 3A carries C, a two-byte length and the APDU; the read CDB FA 08 returns the
// answer block, and both commands get 300 seconds.
TEST_F(UdkTransport, EachApduIsAFrameWrittenAndABlockReadByTheVendorCommands) {
    ASSERT_EQ(Send(Hex("80 32 00 04 00")), QXR_OK);
    EXPECT_EQ(Reply(), Hex("03 01 03 00"));
    ASSERT_EQ(m_medium->commands.size(), 2u);
    const auto& write = m_medium->commands[0];
    EXPECT_EQ(write.cdb, Hex("FA 3A 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(write.direction, ScsiDirection::ToDevice);
    EXPECT_EQ(write.data, Hex("43 00 05 80 32 00 04 00"));
    EXPECT_EQ(write.timeoutSeconds, 300u);
    const auto& read = m_medium->commands[1];
    EXPECT_EQ(read.cdb, Hex("FA 08 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(read.direction, ScsiDirection::FromDevice);
    EXPECT_EQ(read.data, Bytes(512, 0));  // cleared before the read
    EXPECT_EQ(read.timeoutSeconds, 300u);

    // A failing status word lands in the low half of the result, so 6A 82 becomes 0xC0006A82; Le
    // 00 yields 256 bytes.
    EXPECT_EQ(Send(Hex("00 A4 00 00 02 3F 00")), 0xC0006A82u);
    ASSERT_EQ(Send(Hex("00 84 00 00 00")), QXR_OK);
    EXPECT_EQ(m_replyLength, 256u);
}

// After the three header bytes, the 512-byte frame holds at most 509 APDU bytes; one byte more, or
// a four-byte command, is refused before any SCSI command is issued.
TEST_F(UdkTransport, CommandsMustFitTheFrameBuffer) {
    Bytes longest = Hex("00 D6 00 00 00 01 F6");
    longest.resize(509, 0x5A);
    EXPECT_EQ(Send(longest), 0xC0006986u);  // taken whole: no EF selected
    EXPECT_EQ(m_medium->commands[0].data.size(), 512u);
    m_medium->commands.clear();
    longest.push_back(0x5A);
    EXPECT_EQ(Send(longest), QXR_INVALID_PARAM);
    EXPECT_EQ(Send(Hex("00 84 00 00")), QXR_INVALID_PARAM);
    EXPECT_TRUE(m_medium->commands.empty());
}

// Traced: L 5 with 01 02 03 90 00 is three data bytes plus the status word, so room 3 fits and
// room 2 does not. L 509 is the most that fits after the 3 header bytes, so 510 and 0xFFFF fail,
// as does L 1, which is too short for a status word.
TEST_F(UdkTransport, AnswerBlocksAreReadWithinTheirBounds) {
    const struct {
        const char* apdu;
        std::uint16_t length;
        Bytes body;
        std::uint32_t capacity;
        QXR status;
        Bytes data;
    } cases[] = {
        {"00 B0 00 00 00", 2, Hex("90 00"), 0, QXR_OK, {}},
        {"00 B0 00 00 00", 2, Hex("6A 82"), 16, 0xC0006A82, {}},
        {"00 B0 00 00 00", 5, Hex("01 02 03 90 00"), 3, QXR_OK, Hex("01 02 03")},
        {"00 B0 00 00 00", 5, Hex("01 02 03 90 00"), 2, QXR_BUFFER_TOO_SMALL, {}},
        // The answer-to-reset request hands out all L bytes, status bytes included.
        {"00 00 00 00 00", 4, Hex("3B 02 6A 82"), 16, QXR_OK, Hex("3B 02 6A 82")},
        {"00 00 00 00 00", 0, {}, 0, QXR_OK, {}},
        {"00 B0 00 00 00", 509, Bytes(509, 0x90), 512, 0xC0009090, Bytes(507, 0x90)},
        {"00 B0 00 00 00", 510, {}, 512, QXR_DEVICE_ERROR, {}},
        {"00 B0 00 00 00", 0xFFFF, {}, 512, QXR_DEVICE_ERROR, {}},
        {"00 B0 00 00 00", 1, Hex("90"), 512, QXR_DEVICE_ERROR, {}},
    };
    for (const auto& c : cases) {
        // The key still runs each command; only the read's data is overwritten by this block.
        m_medium->answer = AnswerBlock(c.length, c.body);
        EXPECT_EQ(Send(Hex(c.apdu), c.capacity), c.status) << c.apdu << " L " << c.length;
        // Data is compared only where the exchange hands it out, which is on success or on a card
        // status word.
        if (c.status == QXR_OK || IsCardStatus(c.status)) {
            EXPECT_EQ(Reply(), c.data) << c.length;
        }
    }
}

// Each fault is raised alone and cleared before the next; sense on the write ends the exchange
// before the read, which is why only one command is logged.
TEST_F(UdkTransport, SenseDataAndPassThroughFailuresEndTheExchange) {
    m_medium->bSenseOnWrite = true;
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_SCSI_WRITE_FAILED);
    EXPECT_EQ(m_medium->commands.size(), 1u);
    m_medium->bSenseOnWrite = false;
    m_medium->bSenseOnRead = true;  // even though the block holds the answer
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_SCSI_READ_FAILED);
    m_medium->bSenseOnRead = false;
    m_medium->passThroughError = ENODEV;
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_DEVICE_ERROR);
}

// What the port makes of the status fields the kernel fills in after a command.
TEST(SgIoOutcome, TheHostAdapterFailsTheCommandAndTheDeviceEndsItWithSense) {
    // Per the cases, a nonzero host status gives EIO without sense. With host status 0, no error
    // comes back, and sense is set for CHECK CONDITION, for BUSY, or for GOOD with sense bytes
    // written.
    struct Case {
        unsigned char hostStatus;
        unsigned char maskedStatus;
        unsigned char senseWritten;
        int error;
        bool bSense;
    };
    const Case cases[] = {
        {0, GOOD, 0, 0, false},
        {0, CHECK_CONDITION, 18, 0, true},
        {0, CHECK_CONDITION, 0, 0, true},
        {0, BUSY, 0, 0, true},
        {0, GOOD, 18, 0, true},
        {0x07, GOOD, 0, EIO, false},  // the host adapter lost it
        {0x01, CHECK_CONDITION, 18, EIO, false},
    };
    for (const Case& c : cases) {
        sg_io_hdr_t command{};
        command.host_status = c.hostStatus;
        command.masked_status = c.maskedStatus;
        command.sb_len_wr = c.senseWritten;
        // Starts opposite to the expected value, so SgIoOutcome leaving it unwritten fails the
        // check.
        bool bSense = !c.bSense;
        EXPECT_EQ(SgIoOutcome(command, &bSense), c.error) << int{c.hostStatus};
        EXPECT_EQ(bSense, c.bSense) << int{c.hostStatus} << ' ' << int{c.maskedStatus};
    }
}

TEST_F(UdkTransport, TheDeviceTypeIsTheOneTheKeyWasFoundAs) {
    EXPECT_EQ(m_device.GetDevType(), static_cast<std::uint32_t>(DEVICE_TYPE_USB_DISK));
    CTestDevUdk cdrom(DEVICE_TYPE_USB_CDROM, std::make_unique<CVirtualUsbDisk>(m_medium));
    EXPECT_EQ(cdrom.GetDevType(), static_cast<std::uint32_t>(DEVICE_TYPE_USB_CDROM));
}

// A closed device refuses exchanges, and a port refusing the open yields QXR_DEVICE_ERROR with no
// command issued.
TEST_F(UdkTransport, OnlyAnOpenDeviceExchanges) {
    m_device.__Close();
    EXPECT_EQ(Send(Hex("80 32 00 04 00")), QXR_INVALID_PARAM);
    m_medium->openError = ENOENT;
    EXPECT_EQ(m_device.__Open("/dev/sdq"), QXR_DEVICE_ERROR);
    EXPECT_TRUE(m_medium->commands.empty());

    // A node without SCSI pass-through.
    TempFolder folder;
    const std::string plain = (folder.Path() / "plain").string();
    std::ofstream(plain) << "no device";
    // Given only a type, the device opens the regular file itself; the open succeeds, but the
    // exchange fails with QXR_DEVICE_ERROR.
    CTestDevUdk device(DEVICE_TYPE_USB_DISK);
    ASSERT_EQ(device.__Open(plain.c_str()), QXR_OK);
    const Bytes apdu = Hex("80 32 00 04 00");
    Bytes reply(16);
    std::uint32_t replyLength = 16;
    EXPECT_EQ(device.__SendAPDU(apdu.data(), 5, reply.data(), &replyLength, 1), QXR_DEVICE_ERROR);
}

TEST(UdkDevice, OpensInitialisesAndTalksThroughTheDeviceLayer) {
    // The process id keeps this path, and the named objects derived from it, apart between runs.
    const std::string path = "/dev/sdq-" + std::to_string(::getpid());
    auto medium = std::make_shared<UsbDiskMedium>();
    IDevice* device = nullptr;
    ASSERT_EQ(
        CDevice::OpenAndInit(std::make_unique<CDevUdk>(DEVICE_TYPE_USB_CDROM,
                                                       std::make_unique<CVirtualUsbDisk>(medium)),
                             path.c_str(), 0, &device),
        QXR_OK);
    std::uint16_t version = 0;
    EXPECT_EQ(device->GetCOSVersion(&version), QXR_OK);
    EXPECT_EQ(version, 0x0301);
    // The device is released first; its named mutex, card facts, device layer and PIN cache are
    // then removed so later tests find none of them.
    device->Release();
    CNamedMutex::Remove(DeviceMutexName(path.c_str()));
    CCardFacts::Remove(path.c_str());
    DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
    CNamedSharedMemory::Remove(kPINCacheName);
}

// A sysfs of the test's making: USB disks and CD-ROMs of keys and of others, a key's
// disk on another bus, and a partition.
class UdkProbe : public testing::Test {
protected:
    // Writes the SCSI attributes, with the model padded by two spaces, links block/<name>/device
    // back to the device, and lists the block under class/block.
    void AddBlockDevice(const std::string& name, const std::string& bus, int scsiType,
                        const std::string& model) {
        const fs::path device = m_root / "devices" / bus / "host0/target0:0:0/0:0:0:0";
        const fs::path block = device / "block" / name;
        fs::create_directories(block);
        std::ofstream(device / "type") << scsiType << "\n";
        std::ofstream(device / "vendor") << "Tavrimon\n";
        std::ofstream(device / "model") << model << "  \n";
        std::ofstream(device / "rev") << "1.00\n";
        fs::create_symlink(device, block / "device");
        fs::create_directories(m_root / "class/block");
        fs::create_symlink(block, m_root / "class/block" / name);
    }

    std::vector<std::string> Probe(std::uint32_t deviceType) {
        char names[8][kMaxDevicePath];
        std::uint32_t count = 0;
        EXPECT_EQ(EnumUDKDevices(m_root.string(), names, 8, &count, deviceType, false), QXR_OK);
        return std::vector<std::string>(names, names + count);
    }

    TempFolder m_folder;
    fs::path m_root = m_folder.Path() / "sys";
};

// Expected: the USB disks USB KEY and TAVRIMON KEY in sorted order, and the CD-ROM Tavrimon Key.
// The ata disk, the other model, the CD-ROM USB KEY and the partition sdb1 are all left out.
TEST_F(UdkProbe, FindsTheKeysAmongTheUsbDisksAndCdroms) {
    AddBlockDevice("sdc", "pci0/usb1/1-1", 0, "USB KEY");
    AddBlockDevice("sdb", "pci0/usb1/1-2", 0, "TAVRIMON KEY");
    AddBlockDevice("sdd", "pci0/usb2/2-1", 0, "Cruzer Blade");
    AddBlockDevice("sda", "pci0/ata1", 0, "TAVRIMON KEY");
    AddBlockDevice("sr0", "pci0/usb1/1-3", 5, "Tavrimon Key");
    AddBlockDevice("sr1", "pci0/usb1/1-4", 5, "USB KEY");
    const fs::path partition =
        m_root / "devices/pci0/usb1/1-2/host0/target0:0:0/0:0:0:0/block/sdb/sdb1";
    fs::create_directories(partition);
    std::ofstream(partition / "partition") << "1\n";
    fs::create_symlink(partition, m_root / "class/block/sdb1");

    EXPECT_EQ(Probe(DEVICE_TYPE_USB_DISK), (std::vector<std::string>{"/dev/sdb", "/dev/sdc"}));
    EXPECT_EQ(Probe(DEVICE_TYPE_USB_CDROM), std::vector<std::string>{"/dev/sr0"});
    char names[1][kMaxDevicePath];
    std::uint32_t count = 0;
    // A HID type is refused, and a root without a sysfs tree gives QXR_NOT_SUPPORTED.
    EXPECT_EQ(EnumUDKDevices(m_root.string(), names, 1, &count, DEVICE_TYPE_HID, false),
              QXR_INVALID_PARAM);
    EXPECT_EQ(EnumUDKDevices((m_folder.Path() / "none").string(), names, 1, &count,
                             DEVICE_TYPE_USB_DISK, false),
              QXR_NOT_SUPPORTED);
}

}  // namespace
