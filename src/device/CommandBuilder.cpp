/*
 * Builds card command bytes: it maps file classes to type bytes, checks file-creation parameters
 * and picks their time mode, and writes fixed or select-file commands through CApduWriter. Each
 * writer reports its result length back through length. GetCommandBuilderForCOS picks one of two
 * static builders by the high byte of the OS version.
 */
#include "device/ApduWriter.h"
#include "device/CommandBuilders.h"
#include "platform/NeverDestroyed.h"

namespace command_builder {

// Any class not listed here, MF and DF included, yields 0x00.
std::uint8_t EFTypeByte(std::int32_t fileClass) {
    switch (fileClass) {
        case FILE_CLASS_PRIVATE_KEY:
            return 0x04;
        case FILE_CLASS_EF_01:
            return 0x01;
        case FILE_CLASS_EF_02:
            return 0x02;
        case FILE_CLASS_EF_03:
            return 0x03;
        case FILE_CLASS_KEY:
            return 0x1E;
        default:
            return 0x00;
    }
}

QXR CheckCreateFile(std::uint32_t* length, std::uint32_t* timeMode,
                    const FileCreateParams& params) {
    if (!length || !timeMode) return QXR_INVALID_PARAM;
    *timeMode = kTimeModeCreateEF;
    // The range check relies on the classes running from MF to KEY. On rejection, *timeMode
    // already holds the EF mode.
    if (params.fileClass < FILE_CLASS_MF || params.fileClass > FILE_CLASS_KEY) {
        return QXR_INVALID_HANDLE;
    }
    // Sizes travel as two bytes; a larger one would create a file of another size.
    if (params.size > 0xFFFF) return QXR_INVALID_PARAM;
    if (params.fileClass == FILE_CLASS_MF || params.fileClass == FILE_CLASS_DF) {
        *timeMode = kTimeModeCreateDF;
    }
    return QXR_OK;
}

QXR Fixed(std::uint8_t* buffer, std::uint32_t* length, const std::uint8_t* command,
          std::uint32_t commandLength) {
    if (!length) return QXR_INVALID_PARAM;
    // *length goes in as the writer's limit, and Finish writes the resulting length back into it.
    return CApduWriter(buffer, *length).Bytes(command, commandLength).Finish(length);
}

}  // namespace command_builder

QXR CCommandBuilder::EraseDF(std::uint8_t* buffer, std::uint32_t* length) {
    static constexpr std::uint8_t kErase[] = {0x80, 0xEE, 0x00, 0x00, 0x00};
    return command_builder::Fixed(buffer, length, kErase, sizeof(kErase));
}

QXR CCommandBuilder::SelectFile(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t fileId) {
    if (!length) return QXR_INVALID_PARAM;
    return CApduWriter(buffer, *length)
        .Bytes("\x00\xA4\x00\x00\x02", 5)
        .Word(fileId)
        .Finish(length);
}

ICommandBuilder* GetCommandBuilderForCOS(std::uint16_t cosVersion) {
    static CNeverDestroyed<CCommandBuilderV1> s_firstGeneration;
    static CNeverDestroyed<CCommandBuilderV2> s_secondGeneration;
    // For example, 0x0105 selects the first generation, while 0x0200 or 0x0001 falls through to
    // the second.
    if ((cosVersion & 0xFF00) == 0x0100) return &s_firstGeneration.Get();
    return &s_secondGeneration.Get();
}
