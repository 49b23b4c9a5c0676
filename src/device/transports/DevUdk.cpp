/*
 * Carries APDUs to a key that appears as a USB mass-storage device, through an IScsiPort.
 * __SendAPDU builds a command frame in m_frame and writes it with one vendor CDB. It then reads a
 * 512-byte answer into m_answer with a second CDB and unpacks the length, the data and the status
 * word from it. Both buffers are members that every exchange reuses, and they are zeroed when each
 * exchange ends. __SendAPDU refuses any call while the port is closed.
 */
#include "device/transports/DevUdk.h"

#include <cstring>

#include "device/transports/TransportFrame.h"
#include "platform/Log.h"
#include "platform/SecureMemory.h"

namespace {

// Only the first two bytes are set; the rest of each 12-byte CDB is zero.
constexpr std::uint8_t kWriteFrameCdb[12] = {0xFA, 0x3A};
constexpr std::uint8_t kReadAnswerCdb[12] = {0xFA, 0x08};
constexpr std::uint32_t kCommandTimeoutSeconds = 300;
constexpr std::uint32_t kStatusWordLength = 2;

// A command whose first four bytes are all zero gets an answer without a status word, so every
// length check below treats it apart.
bool IsAtrRequest(const std::uint8_t* apdu) {
    return apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0;
}

}  // namespace

CDevUdk::CDevUdk(std::uint32_t deviceType) : CDevUdk(deviceType, std::make_unique<CSgIoPort>()) {}

CDevUdk::CDevUdk(std::uint32_t deviceType, std::unique_ptr<IScsiPort> port)
    : m_dwDeviceType(deviceType), m_pPort(std::move(port)) {}

CDevUdk::~CDevUdk() { __Close(); }

std::uint32_t CDevUdk::GetDevType() { return m_dwDeviceType; }

QXR CDevUdk::__Open(const char* path) {
    if (!path) return QXR_INVALID_PARAM;
    // Any node already open is closed before the new one is opened.
    __Close();
    const int error = m_pPort->Open(path);
    if (error != 0) {
        QXLOG_ERR("CreateFile %s failed, LastError:0x%08x", path, static_cast<unsigned>(error));
        return QXR_DEVICE_ERROR;
    }
    return QXR_OK;
}

QXR CDevUdk::__Close() {
    m_pPort->Close();
    return QXR_OK;
}

// The command frame and the answer block are wiped on every path: they carry PINs, keys
// and what the card answered.
QXR CDevUdk::__SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                        std::uint32_t* replyLength, std::uint32_t) {
    // The APDU must fit in one block after the frame header, so every frame goes out in a single
    // write.
    if (!m_pPort->IsOpen() || !apdu || !replyLength || (!reply && *replyLength) || length < 5 ||
        length > kBlockSize - kFrameHeaderLength)
        return QXR_INVALID_PARAM;
    // This local guard's destructor runs on every return below, so the frame and the answer are
    // wiped however the exchange ends.
    struct Wipe {
        CDevUdk* device;
        ~Wipe() {
            SecureZeroMemory(device->m_frame.data(), device->m_frame.size());
            SecureZeroMemory(device->m_answer.data(), device->m_answer.size());
        }
    } wipe{this};

    const std::uint32_t frameLength = BuildCommandFrame(apdu, length, m_frame.data());
    bool bSense = false;
    if (m_pPort->Execute(kWriteFrameCdb, sizeof kWriteFrameCdb, ScsiDirection::ToDevice,
                         m_frame.data(), frameLength, kCommandTimeoutSeconds, &bSense) != 0)
        return QXR_DEVICE_ERROR;
    // A sense on the write gets its own code, apart from a failed transfer.
    if (bSense) return QXR_SCSI_WRITE_FAILED;
    if (m_pPort->Execute(kReadAnswerCdb, sizeof kReadAnswerCdb, ScsiDirection::FromDevice,
                         m_answer.data(), kBlockSize, kCommandTimeoutSeconds, &bSense) != 0)
        return QXR_DEVICE_ERROR;
    if (bSense) return QXR_SCSI_READ_FAILED;

    // L counts the bytes after the length field, which must lie in the block.
    const std::uint32_t answerLength = std::uint32_t{m_answer[1]} << 8 | m_answer[2];
    if (answerLength > kBlockSize - kFrameHeaderLength ||
        (!IsAtrRequest(apdu) && answerLength < kStatusWordLength)) {
        QXLOG_ERR("CDevUdk::__SendAPDU answer length 0x%04x does not fit the block.", answerLength);
        return QXR_DEVICE_ERROR;
    }
    const std::uint8_t* body = m_answer.data() + kFrameHeaderLength;
    std::uint32_t dataLength = answerLength;
    QXR status = QXR_OK;
    if (!IsAtrRequest(apdu)) {
        dataLength = answerLength - kStatusWordLength;
        // The status word is the last two counted bytes, and CardStatusToQXR maps it to a result.
        status = CardStatusToQXR(body[dataLength], body[dataLength + 1]);
    }
    // When the buffer is too small, nothing is copied and *replyLength is left unchanged.
    if (dataLength > *replyLength) return QXR_BUFFER_TOO_SMALL;
    if (dataLength) std::memcpy(reply, body, dataLength);
    *replyLength = dataLength;
    // The data is delivered even when the status word maps to an error.
    return status;
}
