#include "device/DeviceRepliesInput.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "device/ByteScript.h"
#include "device/CardDevice.h"
#include "device/DeviceRecords.h"

namespace {

constexpr std::uint32_t kMaxScriptedAnswer = 2048;
constexpr std::size_t kAtrTextSize = 260;  // with the terminator
constexpr char kDevicePath[] = "/fuzz/device-bytes";

struct DeviceRelease {
    void operator()(IDevice* device) const { device->Release(); }
};

// A transport whose answers come one after another from the script: the status word, the
// length, the data. A script that is used up answers as a key that is gone; an answer
// beyond the room it gets does not fit, as the transports report it.
class CScriptedRepliesDevice : public CDevice {
public:
    explicit CScriptedRepliesDevice(CByteScript& script) : m_script(script) {}

protected:
    QXR __Open(const char*) override { return QXR_OK; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t*, std::uint32_t, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t) override {
        if (m_script.Done()) return QXR_DEVICE_REMOVED;
        const std::uint16_t sw = m_script.Word();
        const std::vector<std::uint8_t> answer =
            m_script.Bytes(m_script.Word() % kMaxScriptedAnswer);
        if (answer.size() > *replyLength) return QXR_BUFFER_TOO_SMALL;
        std::copy(answer.begin(), answer.end(), reply);
        *replyLength = static_cast<std::uint32_t>(answer.size());
        return CardStatusToQXR(static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw));
    }

private:
    CByteScript& m_script;
};

// Text the query wrote into a buffer of size bytes of its own, terminated within it.
bool Terminated(const char* text, std::size_t size) {
    return std::memchr(text, '\0', size) != nullptr;
}

// Each query gets a buffer of exactly the size its callers give, so that a write beyond it
// is caught.
bool ReadTexts(IDevice& device) {
    const auto serial = std::make_unique<char[]>(kSerialTextSize);
    std::uint16_t customerId = 0;
    if (device.GetSNAndCustomerID(serial.get(), &customerId) == QXR_OK &&
        !Terminated(serial.get(), kSerialTextSize))
        return false;
    for (std::uint32_t mode : {SN_READ_MODE_RECORD, SN_READ_MODE_TEXT})
        if (device.GetSN(serial.get(), mode) == QXR_OK &&
            !Terminated(serial.get(), kSerialTextSize))
            return false;
    const auto label = std::make_unique<char[]>(kLabelTextSize);
    if (device.GetLabel(label.get()) == QXR_OK && !Terminated(label.get(), kLabelTextSize))
        return false;
    const auto atr = std::make_unique<char[]>(kAtrTextSize);
    if (device.GetATR(atr.get()) == QXR_OK && !Terminated(atr.get(), kAtrTextSize)) return false;
    DevInfoRecord info;
    if (device.GetDevInfo(&info) == QXR_OK &&
        (!Terminated(info.label, sizeof info.label) ||
         !Terminated(info.serialNumber, sizeof info.serialNumber)))
        return false;
    return true;
}

void ReadValues(IDevice& device) {
    std::uint8_t config = 0;
    device.GetConfigByte(&config);
    std::uint32_t capabilities[3] = {};
    device.GetAlgCapability(&capabilities[0], &capabilities[1], &capabilities[2]);
    std::uint32_t room = 0;
    device.GetTotalRoom(&room);
    device.GetAvailableRoom(&room);
    std::uint16_t dfId = 0;
    device.GetCurrentDFFid(&dfId);
    FileInfo fileInfo;
    device.GetFileInfo(&fileInfo, 1);
    PINInfo pinInfo;
    device.GetPINInfo(&pinInfo, true);
    std::uint8_t challenge[8];
    device.GetChallenge(challenge, sizeof challenge);
}

// Answers that a caller takes by length: a file read in blocks, a public key file's items,
// a key pair's items.
bool ReadLengths(IDevice& device, CByteScript& script) {
    constexpr std::uint32_t kFileRoom = 600;
    std::vector<std::uint8_t> file(kFileRoom);
    std::uint32_t fileLength = kFileRoom;
    if (device.ReadFile(0xEF01, 0, file.data(), &fileLength, FILE_TRANSFER_PLAIN) == QXR_OK &&
        fileLength > kFileRoom)
        return false;
    // The room of a public key's copy: the script's, so that a key larger than the room
    // meets a buffer of exactly that size.
    const std::uint32_t keyRoom = script.Byte() + 16;
    std::vector<std::uint8_t> key(keyRoom);
    std::uint32_t keyLength = keyRoom;
    if (device.ExportPublicKey(0x0002, key.data(), &keyLength) == QXR_OK && keyLength > keyRoom)
        return false;
    constexpr std::uint32_t kKeyPairRoom = 596;
    std::vector<std::uint8_t> keyPair(kKeyPairRoom);
    std::uint32_t keyPairLength = kKeyPairRoom;
    return device.GenExtRSAKey(1024, keyPair.data(), &keyPairLength) != QXR_OK ||
           keyPairLength <= kKeyPairRoom;
}

}  // namespace

// The device opens on the version and compile date the script answers first; the next two
// bytes give the room of a plain exchange, so that the resend and the collection of long
// answers meet every room; the queries follow.
bool ReadDeviceRepliesInput(const std::uint8_t* data, std::size_t size) {
    CByteScript script(data, size);
    IDevice* opened = nullptr;
    if (CDevice::OpenAndInit(std::make_unique<CScriptedRepliesDevice>(script), kDevicePath, 0,
                             &opened) != QXR_OK)
        return true;
    const std::unique_ptr<IDevice, DeviceRelease> device(opened);
    const std::uint32_t capacity = script.Word() % (kMaxScriptedAnswer + 1);
    static constexpr std::uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> reply(capacity);
    std::uint32_t replyLength = capacity;
    if (device->SendAPDU(kReadBinary, sizeof kReadBinary, reply.data(), &replyLength, 1) ==
            QXR_OK &&
        replyLength > capacity)
        return false;
    ReadValues(*device);
    return ReadLengths(*device, script) && ReadTexts(*device);
}
