/*
 * Builds the second-generation COS commands and reads their replies, the same way as the first
 * generation. Each builder checks length, writes header and fields through a CApduWriter into the
 * caller's buffer and lets Finish answer the length. Reply values are read high byte first: 24-bit
 * numbers for file information and 2 to 4 bytes for room. Both room commands exist here, and a DF
 * is deleted with the same command as an EF.
 */
#include "device/ApduWriter.h"
#include "device/CommandBuilders.h"

using namespace command_builder;

namespace {

// Reads three bytes high byte first, so 01 02 03 gives 0x010203, or 66051.
std::uint32_t BigEndian24(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
}

}  // namespace

QXR CCommandBuilderV2::CreateMF(std::uint8_t* buffer, std::uint32_t* length, std::uint8_t byteA,
                                std::uint8_t byteB, std::uint8_t byteC) {
    if (!length) return QXR_INVALID_PARAM;
    // The 22 data bytes are 2+1+1+1+3 and the 14 name bytes. Unlike the first generation, there is
    // no size word and no closing zero.
    return CApduWriter(buffer, *length)
        .Bytes("\x80\xE0\x00\x00\x16", 5)
        .Word(0x3F00)
        .Byte(byteB)
        .Byte(byteC)
        .Byte(byteA)
        .Bytes("\x00\x00\x00", 3)
        .Bytes(kPaymentSystemName, kPaymentSystemNameLength)
        .Finish(length);
}

QXR CCommandBuilderV2::QXCreateFile(std::uint8_t* buffer, std::uint32_t* length,
                                    std::uint32_t* timeMode, std::uint16_t fileId,
                                    const FileCreateParams& params) {
    QXR status = CheckCreateFile(length, timeMode, params);
    if (status != QXR_OK) return status;
    const auto size = static_cast<std::uint16_t>(params.size);
    CApduWriter writer(buffer, *length);
    switch (params.fileClass) {
        case FILE_CLASS_MF:
            // The MF template sends no size; 22 data bytes follow the header.
            writer.Bytes("\x80\xE0\x00\x00\x16", 5)
                .Word(fileId)
                .Byte(params.accessByte1)
                .Byte(params.accessByte2)
                .Byte(params.byte3)
                .Bytes("\xFF\xFF\x00", 3)
                .Bytes(kPaymentSystemName, kPaymentSystemNameLength);
            break;
        case FILE_CLASS_DF:
            // The DF template sends 0 in place of the size, so params.size is checked but never
            // sent for a DF.
            writer.Bytes("\x80\xE0\x01\x00\x0E", 5)
                .Word(fileId)
                .Word(0x0000)
                .Byte(params.accessByte1)
                .Byte(params.accessByte2)
                .Bytes("\x00\x81\x00", 3)
                .Bytes(kDFName, sizeof(kDFName));
            break;
        case FILE_CLASS_PRIVATE_KEY:
            // This is the first generation's key-file layout, except that the two bytes after
            // byte4 are zero.
            writer.Bytes("\x80\xE0\x02\x00\x0E", 5)
                .Byte(EFTypeByte(params.fileClass))
                .Word(fileId)
                .Word(size)
                .Byte(params.accessByte1)
                .Byte(params.accessByte2)
                .Byte(params.byte3)
                .Byte(params.byte4)
                .Bytes("\x00\x00", 2)
                .Byte(params.byte6)
                .Byte(0x00)
                .Byte(params.byte7);
            break;
        default:
            writer.Bytes("\x80\xE0\x02\x00\x0B", 5)
                .Byte(EFTypeByte(params.fileClass))
                .Word(fileId)
                .Word(size)
                .Byte(params.accessByte1)
                .Byte(params.accessByte2)
                .Byte(params.byte3)
                .Byte(params.byte4)
                .Bytes("\x00\x00", 2);
            break;
    }
    return writer.Finish(length);
}

QXR CCommandBuilderV2::DeleteEF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t fileId) {
    if (!length) return QXR_INVALID_PARAM;
    CApduWriter writer(buffer, *length);
    // Id 0 sends the header alone with a zero count and a different fourth byte; any other id
    // follows as two data bytes.
    if (fileId == 0) {
        writer.Bytes("\x80\xEE\x00\x01\x00", 5);
    } else {
        writer.Bytes("\x80\xEE\x00\x02\x02", 5).Word(fileId);
    }
    return writer.Finish(length);
}

QXR CCommandBuilderV2::DeleteDF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t dfId) {
    // DeleteApplication reaches this with the DF id, since this generation deletes a DF with the
    // EF command.
    return DeleteEF(buffer, length, dfId);
}

QXR CCommandBuilderV2::GetAvailableRoom(std::uint8_t* buffer, std::uint32_t* length) {
    // This command and the total-room command below differ only in their third byte.
    static constexpr std::uint8_t kFreeRoom[] = {0x80, 0x26, 0x01, 0x00, 0x00};
    return Fixed(buffer, length, kFreeRoom, sizeof(kFreeRoom));
}

QXR CCommandBuilderV2::GetTotalRoom(std::uint8_t* buffer, std::uint32_t* length) {
    static constexpr std::uint8_t kTotalRoom[] = {0x80, 0x26, 0x00, 0x00, 0x00};
    return Fixed(buffer, length, kTotalRoom, sizeof(kTotalRoom));
}

QXR CCommandBuilderV2::ParseFileInfo(const std::uint8_t* reply, std::uint32_t replyLength,
                                     FileInfo* info) {
    if (!reply || !info) return QXR_INVALID_PARAM;
    if (replyLength < 10) return QXR_INVALID_DATA;
    // Bytes 0 to 2 hold the size and bytes 3 to 5 the third number, each 24 bits and high byte
    // first.
    info->fileSize = BigEndian24(reply);
    // This COS has no separate first number; it repeats the size unless the record
    // came in marked with 1 in its first access byte.
    if (info->access[0] != 1) info->firstNumber = info->fileSize;
    info->thirdNumber = BigEndian24(reply + 3);
    // The access bytes sit at 6 to 9, where the first generation has them too.
    for (int i = 0; i < 4; ++i) info->access[i] = reply[6 + i];
    return QXR_OK;
}

QXR CCommandBuilderV2::ParseRoom(const std::uint8_t* reply, std::uint32_t replyLength,
                                 std::uint32_t* room) {
    // A null reply is let through only with length 0, which the length check below then answers
    // with QXR_INVALID_DATA.
    if (!room || (!reply && replyLength)) return QXR_INVALID_PARAM;
    if (replyLength < 2 || replyLength > 4) return QXR_INVALID_DATA;
    std::uint32_t value = 0;
    // At most 4 bytes are read, so the value fits 32 bits; 01 00 00 gives 0x10000, or 65536.
    for (std::uint32_t i = 0; i < replyLength; ++i) value = (value << 8) | reply[i];
    *room = value;
    return QXR_OK;
}
