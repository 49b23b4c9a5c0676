// Reading and writing the selected file in blocks of 240 bytes, plain or under secure
// messaging, and filling new files.
#include <algorithm>
#include <array>
#include <new>

#include "device/CardDevice.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

// Every read and write goes out in pieces of at most this many bytes, so the count fits in the
// single Lc or Le byte of a short command.
constexpr std::uint32_t kFileBlockLength = 240;
// Offsets travel in P1 P2.
constexpr std::uint64_t kFileOffsetLimit = 0x10000;

bool IsTransferMode(std::uint32_t mode) {
    return mode == FILE_TRANSFER_PLAIN || mode == FILE_TRANSFER_SECURE;
}

// The sum is taken in 64 bits so it cannot wrap: offset 0xFFF0 with 0x20 bytes gives 0x10010, past
// the limit, while offset 0xFF00 with 0x100 bytes gives exactly 0x10000 and fits.
bool FitsOffsets(std::uint32_t offset, std::uint32_t length) {
    return std::uint64_t{offset} + length <= kFileOffsetLimit;
}

}  // namespace

// The file is selected and read block after block under one hold of the exchanges; *length comes
// back as the bytes read, fewer than asked when the file ends first. Offset 0xFF00 with *length
// 0x200 is cut to 0x100, read as 240 then 16 bytes.
QXR CDevice::ReadFile(std::uint16_t fileId, std::uint32_t offset, std::uint8_t* out,
                      std::uint32_t* length, std::uint32_t mode) {
    return _AsTheKeyHasIt(
        [&]() -> QXR {
            if (!length || (!out && *length)) return QXR_INVALID_PARAM;
            if (!IsTransferMode(mode)) return QXR_FAILED;
            if (offset >= kFileOffsetLimit) return QXR_DATA_LEN_RANGE;
            const CScopedLock<IDevice> held = _HoldExchanges();
            QXR status = _SelectForReading(fileId);
            if (status != QXR_OK) return status;
            // No file reaches beyond the last offset P1 P2 can name.
            const auto requested = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(*length, kFileOffsetLimit - offset));
            *length = 0;
            // Each block lands right behind what came before, so a short answer leaves no gap.
            while (*length < requested) {
                std::uint32_t received = std::min(kFileBlockLength, requested - *length);
                status = _ReadBinaryBlock(offset + *length, out + *length, &received, mode);
                // The card refusing the parameters is taken as the end of the file, so the bytes
                // read before it stand as the answer.
                if (status == QXR_SW_WRONG_PARAMETERS) return QXR_OK;  // past the end of the file
                if (status != QXR_OK) return status;
                // An empty answer also ends the read, so a card that returns nothing cannot keep
                // the loop going.
                if (received == 0) break;
                *length += received;
            }
            return QXR_OK;
        },
        length);
}

// At most one block is read from the start of the file, always in plain mode; *length comes back
// as the bytes read, zero for an empty file.
QXR CDevice::ReadFileStart(std::uint16_t fileId, std::uint8_t* out, std::uint32_t* length) {
    return _AsTheKeyHasIt(
        [&]() -> QXR {
            if (!out || !length || *length == 0) return QXR_INVALID_PARAM;
            const CScopedLock<IDevice> held = _HoldExchanges();
            QXR status = _SelectForReading(fileId);
            if (status != QXR_OK) return status;
            std::uint32_t received = std::min(kFileBlockLength, *length);
            status = _ReadBinaryBlock(0, out, &received, FILE_TRANSFER_PLAIN);
            if (status == QXR_SW_WRONG_PARAMETERS) {
                received = 0;  // an empty file
            } else if (status != QXR_OK) {
                return status;
            }
            *length = received;
            return QXR_OK;
        },
        length);
}

// Under the hold that selected the file, with only reads since, the file is still current.
QXR CDevice::_SelectForReading(std::uint16_t fileId) {
    std::uint16_t selected = 0;
    // Unlock makes the memo forget the selected EF, so this shortcut spares a SELECT only within
    // the hold.
    if (m_memo.SelectedEF(&selected) && selected == fileId) return QXR_OK;
    return SelectFile(fileId);
}

// Unlike the reads, the file is always selected anew and its size read first. The whole write is
// refused, with nothing sent, when offset plus length passes that size or the P1 P2 range. 500
// bytes at offset 16 go as 240, 240 and 20 bytes at offsets 16, 256 and 496; a failing block stops
// the loop and leaves the earlier blocks written.
QXR CDevice::WriteFile(std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data,
                       std::uint32_t length, std::uint32_t mode) {
    return _AsTheKeyHasIt([&]() -> QXR {
        if (!data && length) return QXR_INVALID_PARAM;
        if (!IsTransferMode(mode)) return QXR_FAILED;
        const CScopedLock<IDevice> held = _HoldExchanges();
        QXR status = SelectFile(fileId);
        if (status != QXR_OK) return status;
        FileInfo info;
        status = GetFileInfo(&info, 1);
        if (status != QXR_OK) return status;
        if (std::uint64_t{info.fileSize} < std::uint64_t{offset} + length ||
            !FitsOffsets(offset, length))
            return QXR_DATA_LEN_RANGE;
        for (std::uint32_t done = 0; done < length; done += kFileBlockLength) {
            const std::uint32_t block = std::min(kFileBlockLength, length - done);
            status = _WriteBinaryToKey(offset + done, data + done, block, mode);
            if (status != QXR_OK) return status;
        }
        return QXR_OK;
    });
}

// The first size bytes of the file are filled with one repeated byte, and one 240-byte buffer
// serves every block; as in WriteFile, the file's reported size bounds the fill.
QXR CDevice::_ZeroBinary(std::uint16_t fileId, std::uint32_t size, std::uint8_t fill,
                         std::uint32_t mode) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    QXR status = SelectFile(fileId);
    if (status != QXR_OK) {
        QXLOG_ERR("SelectFile 0x%04x failed. rv = 0x%08x", fileId, status);
        return status;
    }
    FileInfo info;
    status = GetFileInfo(&info, 1);
    if (status != QXR_OK) {
        QXLOG_ERR("GetFileInfo 0x%04x failed. rv = 0x%08x", fileId, status);
        return status;
    }
    if (info.fileSize < size || !FitsOffsets(0, size)) return QXR_DATA_LEN_RANGE;
    std::array<std::uint8_t, kFileBlockLength> block;
    block.fill(fill);
    for (std::uint32_t done = 0; done < size; done += kFileBlockLength) {
        status =
            _WriteBinaryToKey(done, block.data(), std::min(kFileBlockLength, size - done), mode);
        if (status != QXR_OK) {
            QXLOG_ERR("_WriteBinaryToKey 0x%04x failed. rv = 0x%08x", fileId, status);
            return status;
        }
    }
    return QXR_OK;
}

// The plain UPDATE BINARY command 00 D6 is built with the offset's high byte in P1, its low byte
// in P2 and the length as Lc, so offset 0x01F4 gives P1 0x01 and P2 0xF4. The cap on length keeps
// Lc within one byte and the data within the command buffer.
QXR CDevice::_WriteBinaryToKey(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t mode) {
    if (length > kFileBlockLength) return QXR_INVALID_PARAM;
    if (mode == FILE_TRANSFER_SECURE) return _SecureWriteBlock(offset, data, length);
    if (mode != FILE_TRANSFER_PLAIN) return QXR_FAILED;
    std::uint8_t command[5 + kFileBlockLength];
    command[0] = 0x00;
    command[1] = 0xD6;
    command[2] = static_cast<std::uint8_t>(offset >> 8);
    command[3] = static_cast<std::uint8_t>(offset);
    command[4] = static_cast<std::uint8_t>(length);
    std::copy_n(data, length, command + 5);
    return _SendCommand(command, 5 + length);
}

// The plain READ BINARY command 00 B0 carries the offset in P1 P2 and the count as Le; a zero
// count is refused. SendAPDU writes the answer's real length back into *length.
QXR CDevice::_ReadBinaryBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t* length,
                              std::uint32_t mode) {
    if (*length == 0 || *length > kFileBlockLength) return QXR_INVALID_PARAM;
    if (mode == FILE_TRANSFER_SECURE) return _SecureReadBlock(offset, out, length);
    if (mode != FILE_TRANSFER_PLAIN) return QXR_FAILED;
    const std::uint8_t command[] = {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                    static_cast<std::uint8_t>(offset),
                                    static_cast<std::uint8_t>(*length)};
    return SendAPDU(command, sizeof(command), out, length, 1);
}

// The whole of the file already selected, sized by its file information, is read into a buffer
// allocated here with new[], which the caller frees with delete[]. An empty file still gets a
// one-byte buffer, so *data is not null. Any failure frees the buffer and leaves *data null and
// *length zero.
QXR CDevice::_ReadBinaryAfterSelectFile(std::uint8_t** data, std::uint32_t* length,
                                        std::uint32_t mode) {
    if (!data || !length) return QXR_INVALID_PARAM;
    *data = nullptr;
    *length = 0;
    FileInfo info;
    QXR status = GetFileInfo(&info, 1);
    if (status != QXR_OK) return status;
    if (!FitsOffsets(0, info.fileSize)) return QXR_INVALID_DATA;
    auto* buffer = new (std::nothrow) std::uint8_t[info.fileSize ? info.fileSize : 1];
    if (!buffer) return QXR_NO_MEMORY;
    for (std::uint32_t done = 0; done < info.fileSize;) {
        std::uint32_t received = std::min(kFileBlockLength, info.fileSize - done);
        status = _ReadBinaryBlock(done, buffer + done, &received, mode);
        if (status == QXR_OK && received == 0) status = QXR_INVALID_DATA;
        if (status != QXR_OK) {
            delete[] buffer;
            return status;
        }
        done += received;
    }
    *data = buffer;
    *length = info.fileSize;
    return QXR_OK;
}
