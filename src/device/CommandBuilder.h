// The file-system commands of the two COS generations. The builders hold no state and
// exist once per process; the device picks one by COS version and sends what it builds.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

enum FileClass : std::int32_t {
    FILE_CLASS_MF = 0,
    FILE_CLASS_DF = 1,
    FILE_CLASS_BINARY = 2,
    FILE_CLASS_PRIVATE_KEY = 3,
    FILE_CLASS_EF_01 = 4,
    FILE_CLASS_EF_02 = 5,
    FILE_CLASS_EF_03 = 6,
    FILE_CLASS_KEY = 7,
};

// What a create-file command carries besides the file id. Byte 5 is sent by no
// template; callers set it to 0xFF.
struct FileCreateParams {
    std::int32_t fileClass = FILE_CLASS_BINARY;
    std::uint32_t size = 0;
    std::uint8_t accessByte1 = 0;
    std::uint8_t accessByte2 = 0;
    std::uint8_t byte3 = 0;
    std::uint8_t byte4 = 0;
    std::uint8_t byte5 = 0xFF;
    std::uint8_t byte6 = 0;
    std::uint8_t byte7 = 0;
};

struct FileInfo {
    std::uint32_t firstNumber = 0;
    std::uint32_t fileSize = 0;
    std::uint32_t thirdNumber = 0;
    std::uint8_t access[4] = {};
};

// Time modes the create-file command is sent with: MF and DF creation takes longer.
inline constexpr std::uint32_t kTimeModeCreateEF = 2;
inline constexpr std::uint32_t kTimeModeCreateDF = 3;

// The largest command any builder makes.
inline constexpr std::uint32_t kMaxBuiltCommandLength = 29;

// Every building operation takes the buffer's capacity in *length and answers the
// command's length there; a null or too small buffer is refused with QXR_INVALID_PARAM.
class ICommandBuilder {
public:
    virtual QXR CreateMF(std::uint8_t* buffer, std::uint32_t* length, std::uint8_t byteA,
                         std::uint8_t byteB, std::uint8_t byteC) = 0;
    // *timeMode receives the time mode to send the command with. A file class above 7
    // is refused with QXR_INVALID_HANDLE, a size above 0xFFFF with QXR_INVALID_PARAM.
    virtual QXR QXCreateFile(std::uint8_t* buffer, std::uint32_t* length, std::uint32_t* timeMode,
                             std::uint16_t fileId, const FileCreateParams& params) = 0;
    virtual QXR DeleteEF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t fileId) = 0;
    virtual QXR DeleteDF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t dfId) = 0;
    virtual QXR EraseDF(std::uint8_t* buffer, std::uint32_t* length) = 0;
    virtual QXR SelectFile(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t fileId) = 0;
    virtual QXR GetAvailableRoom(std::uint8_t* buffer, std::uint32_t* length) = 0;
    // A length of 0 means this COS has no such command.
    virtual QXR GetTotalRoom(std::uint8_t* buffer, std::uint32_t* length) = 0;
    // A reply shorter than the 10 bytes of file information is QXR_INVALID_DATA.
    virtual QXR ParseFileInfo(const std::uint8_t* reply, std::uint32_t replyLength,
                              FileInfo* info) = 0;
    virtual QXR ParseRoom(const std::uint8_t* reply, std::uint32_t replyLength,
                          std::uint32_t* room) = 0;

protected:
    ~ICommandBuilder() = default;
};

// First generation for COS versions 0x01xx, second for every other version (0 included).
ICommandBuilder* GetCommandBuilderForCOS(std::uint16_t cosVersion);
