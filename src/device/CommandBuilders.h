// What the two builder generations share: the commands that are equal in both and the
// check of the caller's arguments. Each generation adds the commands where it differs.
#pragma once

#include "device/CommandBuilder.h"

class CCommandBuilder : public ICommandBuilder {
public:
    QXR EraseDF(std::uint8_t* buffer, std::uint32_t* length) override;
    QXR SelectFile(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t fileId) override;

protected:
    ~CCommandBuilder() = default;
};

class CCommandBuilderV1 final : public CCommandBuilder {
public:
    QXR CreateMF(std::uint8_t* buffer, std::uint32_t* length, std::uint8_t byteA,
                 std::uint8_t byteB, std::uint8_t byteC) override;
    QXR QXCreateFile(std::uint8_t* buffer, std::uint32_t* length, std::uint32_t* timeMode,
                     std::uint16_t fileId, const FileCreateParams& params) override;
    QXR DeleteEF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t fileId) override;
    QXR DeleteDF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t dfId) override;
    QXR GetAvailableRoom(std::uint8_t* buffer, std::uint32_t* length) override;
    QXR GetTotalRoom(std::uint8_t* buffer, std::uint32_t* length) override;
    QXR ParseFileInfo(const std::uint8_t* reply, std::uint32_t replyLength,
                      FileInfo* info) override;
    QXR ParseRoom(const std::uint8_t* reply, std::uint32_t replyLength,
                  std::uint32_t* room) override;
};

class CCommandBuilderV2 final : public CCommandBuilder {
public:
    QXR CreateMF(std::uint8_t* buffer, std::uint32_t* length, std::uint8_t byteA,
                 std::uint8_t byteB, std::uint8_t byteC) override;
    QXR QXCreateFile(std::uint8_t* buffer, std::uint32_t* length, std::uint32_t* timeMode,
                     std::uint16_t fileId, const FileCreateParams& params) override;
    QXR DeleteEF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t fileId) override;
    QXR DeleteDF(std::uint8_t* buffer, std::uint32_t* length, std::uint16_t dfId) override;
    QXR GetAvailableRoom(std::uint8_t* buffer, std::uint32_t* length) override;
    QXR GetTotalRoom(std::uint8_t* buffer, std::uint32_t* length) override;
    QXR ParseFileInfo(const std::uint8_t* reply, std::uint32_t replyLength,
                      FileInfo* info) override;
    QXR ParseRoom(const std::uint8_t* reply, std::uint32_t replyLength,
                  std::uint32_t* room) override;
};

// Shared pieces of the templates.
namespace command_builder {

// The MF's application name "1PAY.SYS.DDF01" and the DF name "MVTOR".
inline constexpr char kPaymentSystemName[] = "1PAY.SYS.DDF01";
inline constexpr std::uint32_t kPaymentSystemNameLength = sizeof(kPaymentSystemName) - 1;
inline constexpr std::uint8_t kDFName[] = {0x4D, 0x56, 0x54, 0x4F, 0x52};

// The EF type byte of the EF and key-file templates.
std::uint8_t EFTypeByte(std::int32_t fileClass);

// Checks the common arguments of QXCreateFile and sets the time mode of the class.
QXR CheckCreateFile(std::uint32_t* length, std::uint32_t* timeMode, const FileCreateParams& params);

// A whole command of fixed bytes.
QXR Fixed(std::uint8_t* buffer, std::uint32_t* length, const std::uint8_t* command,
          std::uint32_t commandLength);

}  // namespace command_builder
