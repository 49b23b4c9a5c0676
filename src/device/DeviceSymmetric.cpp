// Symmetric operations with the card's session keys: an operation started on a key and
// fed blocks of data (as long as the transport carries: 240 bytes, 1536 on HID with the
// extended length), and the one-shot command that carries its own key id and IV.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceCommand.h"

namespace {

// An IV given to start an operation must be at least this long, and Encrypt takes only whole
// multiples of it.
constexpr std::uint32_t kDESBlock = 8;
// The one-shot command takes a 16-byte IV or none, and data in whole 16-byte blocks of at most 192
// bytes, so its body holds at most 2 + 16 + 192 = 210 bytes.
constexpr std::uint32_t kOneShotBlock = 16;
constexpr std::uint32_t kOneShotIvLength = 16;
constexpr std::uint32_t kMaxOneShotLength = 192;
constexpr std::uint32_t kBlockSlack = 16;  // beyond the data: the header and extended length
constexpr std::uint32_t kMaxShortBlockLength = 240;  // longer blocks take the extended length
constexpr std::uint32_t kModeWithIv = 1;
constexpr std::uint32_t kModeWithoutIv = 2;

// 80 A2 80 00: key id, direction, whether an IV follows, the IV, 00.
QXR StartOperation(IDevice* device, std::uint16_t keyId, bool encrypt, std::uint32_t mode,
                   const std::uint8_t* iv, std::uint32_t ivLength) {
    // Mode 2 ignores iv and its length. Mode 1 needs an IV of at least 8 bytes that is short
    // enough for it and the five other bytes to fit in data. Any other mode is rejected.
    if (mode == kModeWithoutIv) {
        ivLength = 0;
    } else if (mode != kModeWithIv || !iv || ivLength < kDESBlock ||
               ivLength > kMaxShortDataLength - 5) {
        return QXR_INVALID_PARAM;
    }
    std::uint8_t data[kMaxShortDataLength] = {static_cast<std::uint8_t>(keyId >> 8),
                                              static_cast<std::uint8_t>(keyId),
                                              static_cast<std::uint8_t>(encrypt ? 0x00 : 0x01),
                                              static_cast<std::uint8_t>(ivLength ? 0x01 : 0x00)};
    if (ivLength) std::memcpy(data + 4, iv, ivLength);
    // Example: an 8-byte IV gives the key id (2 bytes), the direction, the flag 01, the IV and the
    // closing 00, 13 bytes in all. Without an IV the data is 5 bytes.
    data[4 + ivLength] = 0x00;
    return SendCommand(device, {0x80, 0xA2, 0x80, 0x00}, data, ivLength + 5, nullptr);
}

}  // namespace

QXR CDevice::EncryptInit(std::uint16_t keyId, std::uint32_t mode, const std::uint8_t* iv,
                         std::uint32_t ivLength) {
    return StartOperation(this, keyId, true, mode, iv, ivLength);
}

QXR CDevice::DecryptInit(std::uint16_t keyId, std::uint32_t mode, const std::uint8_t* iv,
                         std::uint32_t ivLength) {
    return StartOperation(this, keyId, false, mode, iv, ivLength);
}

// The direction was fixed when the operation started: both run the same blocks.
QXR CDevice::Encrypt(std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                     std::uint8_t* out, std::uint32_t* outLength) {
    // The output is as long as the input, so a null out only sets *outLength to length as the size
    // needed.
    if (!data || !outLength || length == 0 || length % kDESBlock) return QXR_INVALID_PARAM;
    if (!out) {
        *outLength = length;
        return QXR_OK;
    }
    CWipedBuffer work;
    // Each piece may write up to 16 bytes past its own end, because SymmDataBlock is given count +
    // 16 as room. The slack keeps the last piece inside work.
    if (!work.Allocate(std::size_t{length} + kBlockSlack)) return QXR_NO_MEMORY;
    const std::uint32_t piece = GetMaxAPDUDataLen();
    for (std::uint32_t done = 0; done < length;) {
        // Example: 1000 bytes with a 240-byte limit go as 240, 240, 240, 240 and 40.
        const std::uint32_t count = length - done < piece ? length - done : piece;
        std::uint32_t received = count + kBlockSlack;
        const QXR status = SymmDataBlock(keyId, data + done, count, work.Data() + done, &received);
        if (status != QXR_OK) return status;
        if (received != count) return QXR_INVALID_DATA;
        done += count;
    }
    // The caller's room is checked only after every piece has gone through the card.
    if (*outLength < length) {
        *outLength = length;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, work.Data(), length);
    *outLength = length;
    return QXR_OK;
}

QXR CDevice::Decrypt(std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                     std::uint8_t* out, std::uint32_t* outLength) {
    return Encrypt(keyId, data, length, out, outLength);
}

QXR CDevice::_MakeBlockBuffers() {
    // Both buffers are made once and kept. Each holds a 7-byte header plus the largest block,
    // within the 16 bytes of room. After a failed allocation the command buffer is freed, so a
    // later call finds it empty and tries again.
    if (!m_blockCommand.Empty() && !m_blockReply.Empty()) return QXR_OK;
    const std::size_t size = GetMaxAPDUDataLen() + kBlockSlack;
    if (!m_blockCommand.Allocate(size) || !m_blockReply.Allocate(size)) {
        m_blockCommand.Free();
        return QXR_ALLOC_FAILED;
    }
    return QXR_OK;
}

QXR CDevice::SymmDataBlock(std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                           std::uint8_t* out, std::uint32_t* outLength) {
    if (!data || !outLength || length == 0 || length > GetMaxAPDUDataLen())
        return QXR_INVALID_PARAM;
    QXR status = _MakeBlockBuffers();
    if (status != QXR_OK) return status;
    std::uint8_t* command = m_blockCommand.Data();
    std::uint32_t replyLength = 0;
    for (;;) {
        // While the mode is undecided, the keyed form is sent: P1 81, with the key id's low byte
        // as P2.
        const bool keyed = m_nSymmBlockMode != SYMM_BLOCK_PLAIN;
        command[0] = 0x80;
        command[1] = 0xA2;
        command[2] = keyed ? 0x81 : 0x01;
        command[3] = keyed ? static_cast<std::uint8_t>(keyId) : 0x00;
        std::uint32_t header = 5;
        // Blocks of up to 240 bytes take a one-byte length. Longer ones take 00 and two length
        // bytes, so 1536 goes as 00 06 00 behind a 7-byte header.
        if (length <= kMaxShortBlockLength) {
            command[4] = static_cast<std::uint8_t>(length);
        } else {
            command[4] = 0x00;
            command[5] = static_cast<std::uint8_t>(length >> 8);
            command[6] = static_cast<std::uint8_t>(length);
            header = 7;
        }
        std::memcpy(command + header, data, length);
        // replyLength is reset to the reply buffer's size before each send, because the first call
        // may send twice.
        replyLength = static_cast<std::uint32_t>(m_blockReply.Size());
        status = SendAPDU(command, header + length, m_blockReply.Data(), &replyLength,
                          kTimeModeSymmetricBlock);
        // The copied data is wiped from the kept command buffer right after each send.
        SecureZeroMemory(command + header, length);
        if (m_nSymmBlockMode != SYMM_BLOCK_UNDECIDED) break;
        // Only an incorrect-P1/P2 answer makes the plain form the choice; the loop then sends the
        // same block again as 80 A2 01 00. Any other status, failures included, settles on the
        // keyed form. The choice holds for every later call.
        m_nSymmBlockMode = status == QXR_SW_INCORRECT_P1P2 ? SYMM_BLOCK_PLAIN : SYMM_BLOCK_KEYED;
        if (m_nSymmBlockMode == SYMM_BLOCK_KEYED) break;
    }
    if (status != QXR_OK) return status;
    // Even when the buffer is too small, *outLength gets the reply's length. A null out receives
    // no data, although the block has already gone to the card.
    if (out && *outLength < replyLength)
        status = QXR_BUFFER_TOO_SMALL;
    else if (out)
        std::memcpy(out, m_blockReply.Data(), replyLength);
    *outLength = replyLength;
    SecureZeroMemory(m_blockReply.Data(), replyLength);
    return status;
}

QXR CDevice::SymmEncryptDecrypt(std::uint16_t keyId, bool encrypt, const std::uint8_t* iv,
                                std::uint32_t ivLength, const std::uint8_t* data,
                                std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength) {
    // The IV is either 16 bytes or absent, and the data is 16 to 192 bytes in whole 16-byte
    // blocks.
    if ((ivLength != 0 && ivLength != kOneShotIvLength) || (ivLength && !iv) || !data ||
        !outLength || length == 0 || length % kOneShotBlock || length > kMaxOneShotLength)
        return QXR_INVALID_PARAM;
    CSecretBytes<2 + kOneShotIvLength + kMaxOneShotLength> body;
    body[0] = static_cast<std::uint8_t>(keyId >> 8);
    body[1] = static_cast<std::uint8_t>(keyId);
    if (ivLength) std::memcpy(body.Data() + 2, iv, ivLength);
    std::memcpy(body.Data() + 2 + ivLength, data, length);
    // P1 20 encrypts and 21 decrypts. P2 00 says an IV follows the key id, 01 that the data
    // follows it directly. Example: 32 bytes of data with an IV make a 50-byte body.
    const CommandHead head{0x80, 0xBC, static_cast<std::uint8_t>(encrypt ? 0x20 : 0x21),
                           static_cast<std::uint8_t>(ivLength ? 0x00 : 0x01)};
    CCardReply reply;
    const QXR status = SendCommand(this, head, body.Data(), 2 + ivLength + length, &reply);
    if (status != QXR_OK) return status;
    return CopyReply(reply, length, out, outLength);
}
