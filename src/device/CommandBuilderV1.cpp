/*
 * Builds the first-generation COS commands into the caller's buffer and reads this generation's
 * replies. Each builder method checks length, itself or through CheckCreateFile, before handing
 * the buffer and its capacity to a CApduWriter. It then appends the header bytes and fields in
 * template order and lets Finish answer the built length. The commands that are equal in both
 * generations come from CCommandBuilder, while the file-information and room replies are read here
 * with this generation's layout.
 */
#include "device/ApduWriter.h"
#include "device/CommandBuilders.h"

using namespace command_builder;

QXR CCommandBuilderV1::CreateMF(std::uint8_t* buffer, std::uint32_t* length, std::uint8_t byteA,
                                std::uint8_t byteB, std::uint8_t byteC) {
    // The writer is built from *length, so a null length has to be refused before it is read.
    if (!length) return QXR_INVALID_PARAM;
    // The fifth header byte counts the 24 data bytes: 2+2+1+1+1+2, the 14 name bytes and a closing
    // zero. The whole command is then 29 bytes, the largest any builder makes. byteA is sent after
    // byteB and byteC.
    return CApduWriter(buffer, *length)
        .Bytes("\x80\xE0\x00\x00\x18", 5)
        .Word(0x3F00)
        .Word(0x0000)
        .Byte(byteB)
        .Byte(byteC)
        .Byte(byteA)
        .Word(0x0000)
        .Bytes(kPaymentSystemName, kPaymentSystemNameLength)
        .Byte(0x00)
        .Finish(length);
}

QXR CCommandBuilderV1::QXCreateFile(std::uint8_t* buffer, std::uint32_t* length,
                                    std::uint32_t* timeMode, std::uint16_t fileId,
                                    const FileCreateParams& params) {
    // CheckCreateFile runs before *length is read and sets *timeMode; its size bound lets the
    // 16-bit cast below keep every bit.
    QXR status = CheckCreateFile(length, timeMode, params);
    if (status != QXR_OK) return status;
    const auto size = static_cast<std::uint16_t>(params.size);
    CApduWriter writer(buffer, *length);
    // Classes 0 to 7 pass the check; binary and the EF and key classes have no case of their own
    // and take the default template.
    switch (params.fileClass) {
        case FILE_CLASS_MF:
            // Lc counts the 23 data bytes that follow.
            writer.Bytes("\x80\xE0\x00\x00\x17", 5)
                .Word(fileId)
                .Word(size)
                .Byte(params.accessByte1)
                .Byte(params.accessByte2)
                .Byte(params.byte3)
                .Word(0xFFFF)
                .Bytes(kPaymentSystemName, kPaymentSystemNameLength);
            break;
        case FILE_CLASS_DF:
            // The 14 data bytes are the id, the size, two access bytes, three fixed bytes and the
            // 5-byte DF name.
            writer.Bytes("\x80\xE0\x01\x00\x0E", 5)
                .Word(fileId)
                .Word(size)
                .Byte(params.accessByte1)
                .Byte(params.accessByte2)
                .Bytes("\x00\x01\xFF", 3)
                .Bytes(kDFName, sizeof(kDFName));
            break;
        case FILE_CLASS_PRIVATE_KEY:
            // The 14 data bytes are 1+2+2+1+1+1+1+2+1+1+1. Only this template carries byte6 and
            // byte7; the default one stops after the two fixed bytes, 11 data bytes in all.
            writer.Bytes("\x80\xE0\x02\x00\x0E", 5)
                .Byte(EFTypeByte(params.fileClass))
                .Word(fileId)
                .Word(size)
                .Byte(params.accessByte1)
                .Byte(params.accessByte2)
                .Byte(params.byte3)
                .Byte(params.byte4)
                .Bytes("\xFF\x00", 2)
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
                .Bytes("\xFF\x00", 2);
            break;
    }
    return writer.Finish(length);
}

QXR CCommandBuilderV1::DeleteEF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t fileId) {
    if (!length) return QXR_INVALID_PARAM;
    return CApduWriter(buffer, *length)
        .Bytes("\x80\xEE\x00\x01\x02", 5)
        .Word(fileId)
        .Finish(length);
}

QXR CCommandBuilderV1::DeleteDF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t dfId) {
    if (!length) return QXR_INVALID_PARAM;
    CApduWriter writer(buffer, *length);
    // An id of 0 sends the header alone with a zero count; any other id follows as two data bytes.
    if (dfId == 0) {
        writer.Bytes("\x80\xEE\x00\x00\x00", 5);
    } else {
        writer.Bytes("\x80\xEE\x00\x00\x02", 5).Word(dfId);
    }
    return writer.Finish(length);
}

QXR CCommandBuilderV1::GetAvailableRoom(std::uint8_t* buffer, std::uint32_t* length) {
    static constexpr std::uint8_t kFreeRoom[] = {0x80, 0x26, 0x00, 0x00, 0x02};
    return Fixed(buffer, length, kFreeRoom, sizeof(kFreeRoom));
}

// The buffer is left untouched.
QXR CCommandBuilderV1::GetTotalRoom(std::uint8_t*, std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    *length = 0;
    return QXR_OK;
}

QXR CCommandBuilderV1::ParseFileInfo(const std::uint8_t* reply, std::uint32_t replyLength,
                                     FileInfo* info) {
    if (!reply || !info) return QXR_INVALID_PARAM;
    if (replyLength < 10) return QXR_INVALID_DATA;
    // Three 16-bit numbers, high byte first, fill bytes 0 to 5, so a reply starting 01 00 gives
    // firstNumber 256. Bytes 6 to 9 are copied as the access bytes.
    info->firstNumber = (reply[0] << 8) | reply[1];
    info->fileSize = (reply[2] << 8) | reply[3];
    info->thirdNumber = (reply[4] << 8) | reply[5];
    for (int i = 0; i < 4; ++i) info->access[i] = reply[6 + i];
    return QXR_OK;
}

// This COS reports no total room; the card is taken to hold 64 KiB.
QXR CCommandBuilderV1::ParseRoom(const std::uint8_t*, std::uint32_t, std::uint32_t* room) {
    if (!room) return QXR_INVALID_PARAM;
    *room = 0x10000;
    return QXR_OK;
}
