// What the key holds and can do: versions, configuration and capability bytes, room, the
// answer to reset, the gathered device information and the device info block.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/CardDevice.h"
#include "platform/ByteHelpers.h"
#include "platform/ScopedLock.h"

namespace {

constexpr char kManufacturer[] = "Tavrimon";
constexpr std::uint32_t kRoomReplyCapacity = 2048;
// These two values are the fallbacks GetDevInfo writes when the total-room or free-room query
// fails.
constexpr std::uint32_t kDefaultTotalRoom = 0x10000;
constexpr std::uint32_t kDefaultFreeRoom = 256;
constexpr std::uint32_t kMaxEccDataLength = 32;
constexpr std::uint32_t kMaxBufferLength = 128;
constexpr std::uint32_t kMaxAtrBytes = 129;
constexpr std::uint16_t kInfoBlockFileId = 0xEF01;
// What GetInfoBlock answers when the file cannot be read; callers know this value.
constexpr QXR kInfoBlockReadFailed = 0x30;

// Copies at most size - 1 characters and terminates.
void CopyText(char* field, std::size_t size, const char* text) {
    // size must be nonzero, because size - 1 would wrap for 0. E.g. "abcdef" with size 4 gives
    // "abc" and a terminator.
    const std::size_t length = std::min(std::strlen(text), size - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

}  // namespace

QXR CDevice::GetConfigByte(std::uint8_t* config) {
    if (!config) return QXR_INVALID_PARAM;
    static constexpr std::uint8_t kConfigByte[] = {0x80, 0x32, 0x00, 0x06, 0x01};
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR status = SendAPDU(kConfigByte, sizeof(kConfigByte), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    // Only the first reply byte is used. Extra bytes are ignored, and an empty reply is invalid
    // data.
    if (replyLength < 1) return QXR_INVALID_DATA;
    *config = reply[0];
    return QXR_OK;
}

// The card's order is first, third, second.
QXR CDevice::GetAlgCapability(std::uint32_t* first, std::uint32_t* second, std::uint32_t* third) {
    if (!first || !second || !third) return QXR_INVALID_PARAM;
    static constexpr std::uint8_t kCapability[] = {0x80, 0x32, 0x00, 0x07, 0x00};
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR status = SendAPDU(kCapability, sizeof(kCapability), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    // Each of the three bytes is widened on its own, so every capability is 0 to 255.
    if (replyLength < 3) return QXR_INVALID_DATA;
    *first = reply[0];
    *second = reply[2];
    *third = reply[1];
    return QXR_OK;
}

QXR CDevice::GetTotalRoom(std::uint32_t* room) {
    if (!room) return QXR_INVALID_PARAM;
    // The builder both makes the command and parses the reply, so without one no room can be
    // asked.
    if (!m_pCommandBuilder) return QXR_INVALID_HANDLE;
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof(command);
    QXR status = m_pCommandBuilder->GetTotalRoom(command, &length);
    if (status != QXR_OK) return status;
    std::array<std::uint8_t, kRoomReplyCapacity> reply{};
    std::uint32_t replyLength = 0;
    // A zero length from the builder means no command is sent; ParseRoom then gets an empty reply
    // and decides the room from that alone.
    if (length) {
        replyLength = reply.size();
        status = SendAPDU(command, length, reply.data(), &replyLength, 1);
        if (status != QXR_OK) return status;
    }
    return m_pCommandBuilder->ParseRoom(reply.data(), replyLength, room);
}

QXR CDevice::GetAvailableRoom(std::uint32_t* room) {
    if (!room) return QXR_INVALID_PARAM;
    if (!m_pCommandBuilder) return QXR_INVALID_HANDLE;
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof(command);
    QXR status = m_pCommandBuilder->GetAvailableRoom(command, &length);
    if (status != QXR_OK) return status;
    std::array<std::uint8_t, kRoomReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    status = SendAPDU(command, length, reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    // Unlike the total room, the free room is always asked. It is read here as a 2-to-4-byte
    // big-endian number, so it always fits 32 bits.
    if (replyLength < 2 || replyLength > 4) return QXR_INVALID_DATA;
    std::uint32_t value = 0;
    // For example, the bytes 01 00 give 256, and 00 01 00 00 give 65536.
    for (std::uint32_t i = 0; i < replyLength; ++i) value = value << 8 | reply[i];
    *room = value;
    return QXR_OK;
}

QXR CDevice::GetATR(char* text) {
    if (!text) return QXR_INVALID_PARAM;
    static constexpr std::uint8_t kAtrRequest[] = {0x00, 0x00, 0x00, 0x00, 0x00};
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR status = SendAPDU(kAtrRequest, sizeof(kAtrRequest), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    // Only the first kMaxAtrBytes bytes of a longer reply are converted.
    BytesToHexString(reply.data(), std::min(replyLength, kMaxAtrBytes), text);
    return QXR_OK;
}

// The record is complete whatever the configuration and room queries answer; only a
// failed free-room query is reported.
QXR CDevice::GetDevInfo(DevInfoRecord* info) {
    if (!info) return QXR_INVALID_PARAM;
    // Zeroing first means every field that no step below sets reads as 0.
    std::memset(info, 0, sizeof(*info));
    info->versionMajor = 1;
    info->versionMinor = 0;
    CopyText(info->manufacturer, sizeof(info->manufacturer), kManufacturer);
    CopyText(info->issuer, sizeof(info->issuer), kManufacturer);

    char text[kSerialTextSize] = {};
    QXR status = GetLabel(text);
    // A failure of the label, serial, versions or capability step returns early, leaving only the
    // fields filled so far.
    if (status != QXR_OK) return status;
    CopyText(info->label, sizeof(info->label), text);
    // GetSN replaces the default mode with the one last given to SetSNReadMode.
    status = GetSN(text, SN_READ_MODE_DEFAULT);
    if (status != QXR_OK) return status;
    CopyText(info->serialNumber, sizeof(info->serialNumber), text);

    status = _PutVersions(info);
    if (status != QXR_OK) return status;

    // These limits and the manufacturer texts are fixed here, not asked of the key.
    if (GetConfigByte(&info->configByte) != QXR_OK) info->configByte = 0;
    status =
        GetAlgCapability(&info->algCapability[0], &info->algCapability[1], &info->algCapability[2]);
    if (status != QXR_OK) return status;
    if (GetTotalRoom(&info->totalRoom) != QXR_OK) info->totalRoom = kDefaultTotalRoom;
    status = GetAvailableRoom(&info->freeRoom);
    if (status != QXR_OK) info->freeRoom = kDefaultFreeRoom;
    info->maxEccDataLength = kMaxEccDataLength;
    info->maxBufferLength = kMaxBufferLength;
    // This is the free-room status, so a caller can get a fully filled record along with a failure
    // code.
    return status;
}

QXR CDevice::GetVersionsAndTotalRoom(DevInfoRecord* info) {
    if (!info) return QXR_INVALID_PARAM;
    // No label, serial, configuration or capability command is sent on this path.
    const QXR status = _PutVersions(info);
    if (status != QXR_OK) return status;
    if (GetTotalRoom(&info->totalRoom) != QXR_OK) info->totalRoom = kDefaultTotalRoom;
    return QXR_OK;
}

QXR CDevice::_PutVersions(DevInfoRecord* info) {
    const QXR status = _GetVersionBytes();
    if (status != QXR_OK) return status;
    // Reply bytes 0 and 1 are the firmware version; bytes 2 and 3 are the hardware version.
    info->firmwareVersion[0] = m_versionBytes[0];
    info->firmwareVersion[1] = m_versionBytes[1];
    info->hardwareVersion[0] = m_versionBytes[2];
    info->hardwareVersion[1] = m_versionBytes[3];
    return QXR_OK;
}

// The version reply of the open is kept: firmware, then hardware version.
QXR CDevice::_GetVersionBytes() {
    // The flag is cleared only when the identity is confirmed again; until then every call reuses
    // the kept bytes.
    if (m_bVersionBytesKnown) return QXR_OK;
    static constexpr std::uint8_t kVersions[] = {0x80, 0x32, 0x00, 0x04, 0x00};
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR status = SendAPDU(kVersions, sizeof(kVersions), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    // A reply shorter than four bytes leaves the flag false, so the next call asks the key again.
    if (replyLength < m_versionBytes.size()) return QXR_INVALID_DATA;
    std::copy_n(reply.begin(), m_versionBytes.size(), m_versionBytes.begin());
    m_bVersionBytesKnown = true;
    return QXR_OK;
}

QXR CDevice::SetInfoBlock(const std::uint8_t* block, bool write) {
    if (!block) return QXR_INVALID_PARAM;
    if (write) {
        const QXR status =
            WriteFile(kInfoBlockFileId, 0, block, kInfoBlockSize, FILE_TRANSFER_PLAIN);
        if (status != QXR_OK) return status;
    }
    std::copy_n(block, kInfoBlockSize, m_infoBlock.begin());
    return QXR_OK;
}

QXR CDevice::GetInfoBlock(std::uint8_t* block, bool read) {
    if (!block) return QXR_INVALID_PARAM;
    if (read) {
        // The read goes into a copy seeded with the kept block, so bytes the read does not fill
        // keep their previous values.
        std::array<std::uint8_t, kInfoBlockSize> fresh = m_infoBlock;
        std::uint32_t length = kInfoBlockSize;
        if (ReadFile(kInfoBlockFileId, 0, fresh.data(), &length, FILE_TRANSFER_PLAIN) != QXR_OK)
            return kInfoBlockReadFailed;
        // The kept block is replaced only after a successful read; a failure leaves it untouched.
        m_infoBlock = fresh;
    }
    std::copy(m_infoBlock.begin(), m_infoBlock.end(), block);
    return QXR_OK;
}
