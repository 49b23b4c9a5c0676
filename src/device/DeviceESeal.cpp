// The e-seal keys (two, by key index) and the SM4 cipher under them.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceCommand.h"

namespace {

constexpr std::uint32_t kESealKeyLength = 16;
constexpr std::uint32_t kESealIvLength = 16;
constexpr std::uint32_t kESealPiece = 240;
constexpr std::uint32_t kESealKeyIndexA2 = 0xA2;
constexpr std::uint32_t kModeECB = 2;
// Padding longer than one 16-byte SM4 block is refused.
constexpr std::uint32_t kMaxPadding = 16;

// The data without its padding: the last byte n names the bytes to drop, and the byte n
// places from the end must repeat it. n = 0 or beyond the data is no padding either.
QXR UnpaddedLength(const std::uint8_t* data, std::uint32_t length, std::uint32_t* unpadded) {
    // length is at least 1 here because empty data are refused before the card is asked. For
    // example, a last byte of 04 whose value repeats four places from the end gives length minus
    // 4.
    const std::uint32_t n = data[length - 1];
    if (n == 0 || n > kMaxPadding || n > length || data[length - n] != n) return QXR_INVALID_DATA;
    *unpadded = length - n;
    return QXR_OK;
}

}  // namespace

QXR CDevice::EPSImportSymmKey(std::uint32_t keyIndex, bool first, const std::uint8_t* key,
                              std::uint32_t length) {
    // keyIndex becomes P2, so it must fit in one byte; P1 is 30 for the first key and 31
    // otherwise.
    if (!key || length != kESealKeyLength || keyIndex > 0xFF) return QXR_INVALID_PARAM;
    const CommandHead head{0x80, 0xD4, static_cast<std::uint8_t>(first ? 0x30 : 0x31),
                           static_cast<std::uint8_t>(keyIndex)};
    return SendCommand(this, head, key, length, nullptr);
}

QXR CDevice::EPSEncryptAndDecrypt(bool unpad, std::uint32_t keyIndex, std::uint32_t mode,
                                  bool encrypt, const std::uint8_t* iv, std::uint32_t ivLength,
                                  const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                                  std::uint32_t* outLength) {
    if (!data || length == 0 || !out || !outLength) return QXR_INVALID_PARAM;
    // The results are gathered in a wiped buffer, so out is written only after every piece has
    // succeeded and the padding is known.
    CWipedBuffer work;
    if (!work.Allocate(length)) return QXR_NO_MEMORY;
    // The opening data are 00, then direction (00 encrypt, 01 decrypt), then the key (00 for index
    // A2, 01 for any other), then the mode (00 ECB, 01 any other), then the IV.
    std::uint8_t start[4 + kESealIvLength] = {
        0x00, static_cast<std::uint8_t>(encrypt ? 0x00 : 0x01),
        static_cast<std::uint8_t>(keyIndex == kESealKeyIndexA2 ? 0x00 : 0x01),
        static_cast<std::uint8_t>(mode == kModeECB ? 0x00 : 0x01)};
    // Outside ECB the IV bytes stay zero unless a 16-byte iv is given; ECB sends only the first
    // four bytes.
    if (mode != kModeECB && iv && ivLength == kESealIvLength)
        std::memcpy(start + 4, iv, kESealIvLength);
    QXR status = SendCommand(this, {0x80, 0xA2, 0x00, 0x00}, start,
                             mode == kModeECB ? 4 : sizeof start, nullptr);
    for (std::uint32_t done = 0; status == QXR_OK && done < length;) {
        // Pieces of 240 bytes: 500 bytes go as 240, 240 and 20, and each reply must have exactly
        // its piece's length.
        const std::uint32_t piece = length - done < kESealPiece ? length - done : kESealPiece;
        CCardReply reply;
        status = SendCommand(this, {0x80, 0xA2, 0x01, 0x00}, data + done, piece, &reply);
        if (status == QXR_OK && reply.Length() != piece) status = QXR_INVALID_DATA;
        if (status == QXR_OK) std::memcpy(work.Data() + done, reply.Data(), piece);
        done += piece;
    }
    if (status != QXR_OK) return status;
    std::uint32_t result = length;
    if (unpad && (status = UnpaddedLength(work.Data(), length, &result)) != QXR_OK) return status;
    // The capacity is checked only after the card has done the work, so a retry with a larger
    // buffer repeats every command.
    if (*outLength < result) {
        *outLength = result;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, work.Data(), result);
    *outLength = result;
    return QXR_OK;
}
