// Files of the current DF: creation, deletion, selection (with the rule for a locked
// application), file information and the current DF.
#include <array>

#include "device/CardDevice.h"
#include "platform/Log.h"

namespace {

constexpr std::uint32_t kCreateFileReplyCapacity = 2048;
constexpr std::uint32_t kSelectReplyCapacity = 128;
constexpr std::uint32_t kDeleteFileReplyCapacity = 10;
constexpr std::uint32_t kCurrentDFReplyCapacity = 32;
// Moving between two DFs goes through this master file; see EnterDF.
constexpr std::uint16_t kMFId = 0x3F00;
constexpr std::uint32_t kFileKindEF = 1;
// This value goes into byte3 of the creation parameters for certificate and binary files;
// CreateFile puts zero there instead.
constexpr std::uint8_t kCertificateFileNumber = 1;
// Access bytes: free, and only while the user PIN is verified.
constexpr std::uint8_t kAccessFree = 0xF0;
constexpr std::uint8_t kAccessUser = 0x44;

FileCreateParams BinaryEF(std::uint32_t size, std::uint8_t number, std::uint8_t access) {
    FileCreateParams params;
    params.fileClass = FILE_CLASS_BINARY;
    params.size = size;
    params.accessByte1 = access;
    params.accessByte2 = access;
    params.byte3 = number;
    return params;
}

FileCreateParams PlainEF(std::uint32_t size, std::uint8_t number) {
    return BinaryEF(size, number, kAccessFree);
}

// True for any id whose high byte is 0x4F: 0x4F01 counts, 0x3F00 does not.
bool IsApplicationId(std::uint16_t fileId) { return (fileId & 0xFF00) == 0x4F00; }

}  // namespace

// The command builder encodes the creation command and also sets the time mode the exchange uses.
// A builder failure is logged as an error, a card refusal only as a warning, and either is
// returned.
QXR CDevice::_CreateFile(std::uint16_t fileId, const FileCreateParams& params) {
    if (!m_pCommandBuilder) return QXR_INVALID_HANDLE;
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof(command);
    std::uint32_t timeMode = 1;
    QXR status = m_pCommandBuilder->QXCreateFile(command, &length, &timeMode, fileId, params);
    if (status != QXR_OK) {
        QXLOG_ERR("m_pCommandBuilder->QXCreateFile failed. rv = 0x%08x", status);
        return status;
    }
    std::array<std::uint8_t, kCreateFileReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    status = SendAPDU(command, length, reply.data(), &replyLength, timeMode);
    if (status != QXR_OK)
        QXLOG_WRN(" CDevice::_CreateFile(wFileID:0x%02x, ulFileSize:0x%04x) failed. rv = 0x%08x",
                  fileId, params.size, status);
    return status;
}

// Only the EF kind is accepted, and the two unnamed arguments are ignored. Unlike
// CreateBinaryFile, a failed zero-fill becomes the caller's result even though the file was
// created.
QXR CDevice::CreateFile(std::uint32_t fileKind, std::uint16_t fileId, std::uint32_t size,
                        std::uint32_t, std::uint32_t, bool zero) {
    if (fileKind != kFileKindEF) return QXR_INVALID_PARAM;
    QXR status = _CreateFile(fileId, PlainEF(size, 0));
    if (status != QXR_OK || !zero) return status;
    status = _ZeroBinary(fileId, size, 0x00, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK)
        QXLOG_ERR("CreateFile-_ZeroBinary 0x%04x failed. rv = 0x%08x", fileId, status);
    return status;
}

// A freely accessible binary file is created and always zero-filled, and a failed fill is
// returned.
QXR CDevice::CreateCert(std::uint16_t fileId, std::uint32_t size) {
    QXR status = _CreateFile(fileId, PlainEF(size, kCertificateFileNumber));
    if (status != QXR_OK) {
        QXLOG_ERR("_CreateFile 0x%04x failed. rv = 0x%08x", fileId, status);
        return status;
    }
    status = _ZeroBinary(fileId, size, 0x00, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) QXLOG_ERR("_ZeroBinary 0x%04x failed. rv = 0x%08x", fileId, status);
    return status;
}

// The zero-fill of a binary file is a courtesy: its result is not the caller's.
QXR CDevice::CreateBinaryFile(std::uint16_t fileId, std::uint32_t size) {
    const QXR status = _CreateFile(fileId, PlainEF(size, kCertificateFileNumber));
    if (status == QXR_OK) _ZeroBinary(fileId, size, 0x00, FILE_TRANSFER_PLAIN);
    return status;
}

// Made while the user is logged in, so the zero-fill goes through as for any binary file.
QXR CDevice::CreateUserBinaryFile(std::uint16_t fileId, std::uint32_t size) {
    // The user-only value goes into both access bytes, where the other creators use the free one.
    const QXR status = _CreateFile(fileId, BinaryEF(size, kCertificateFileNumber, kAccessUser));
    if (status == QXR_OK) _ZeroBinary(fileId, size, 0x00, FILE_TRANSFER_PLAIN);
    return status;
}

// The builder encodes the deletion, and _SendCommand sends it into a ten-byte reply that is then
// dropped, so only the status comes back.
QXR CDevice::DeleteFile(std::uint16_t fileId) {
    if (!m_pCommandBuilder) return QXR_INVALID_HANDLE;
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof(command);
    const QXR status = m_pCommandBuilder->DeleteEF(command, &length, fileId);
    if (status != QXR_OK) return status;
    return _SendCommand(command, length, kDeleteFileReplyCapacity);
}

QXR CDevice::DeleteCertFile(std::uint16_t fileId) { return DeleteFile(fileId); }

QXR CDevice::EraseDF() {
    if (!m_pCommandBuilder) return QXR_INVALID_HANDLE;
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof(command);
    const QXR status = m_pCommandBuilder->EraseDF(command, &length);
    if (status != QXR_OK) return status;
    return _SendCommand(command, length);
}

// A legacy COS may refuse to select a locked application yet make it current anyway. The current
// DF is then read back, and when it equals the requested id the selection counts as done; for any
// other id or card the refusal stands.
QXR CDevice::SelectFile(std::uint16_t fileId) {
    if (!m_pCommandBuilder) return QXR_INVALID_HANDLE;
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof(command);
    QXR status = m_pCommandBuilder->SelectFile(command, &length, fileId);
    if (status != QXR_OK) return status;
    std::array<std::uint8_t, kSelectReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    status = SendAPDU(command, length, reply.data(), &replyLength, 1);
    if (status == QXR_SW_APP_LOCKED && IsLegacyCOS() && IsApplicationId(fileId)) {
        // The locked application is current all the same and stays readable.
        std::uint16_t current = 0;
        if (GetCurrentDFFid(&current) == QXR_OK && current == fileId) {
            QXLOG_WRN("SelectFile faile.App is locked.but it can be still selected.");
            return QXR_OK;
        }
    }
    return status;
}

// The command asks for two bytes, read big-endian: an answer 3F 00 gives 0x3F00, and fewer than
// two bytes is bad data.
QXR CDevice::GetCurrentDFFid(std::uint16_t* dfId) {
    if (!dfId) return QXR_INVALID_PARAM;
    static constexpr std::uint8_t kCurrentDF[] = {0x80, 0xA6, 0x00, 0x00, 0x02};
    std::array<std::uint8_t, kCurrentDFReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR status = SendAPDU(kCurrentDF, sizeof(kCurrentDF), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    if (replyLength < 2) return QXR_INVALID_DATA;
    *dfId = static_cast<std::uint16_t>(reply[0] << 8 | reply[1]);
    return QXR_OK;
}

// The memo's DF is taken when the key told it in this hold, or when it came from facts that
// no other user may write (see _MemoStands): relied on, a file the key then does not find
// makes the device ask the key. Another user's word never spares the selection.
QXR CDevice::EnterDF(std::uint16_t dfId) {
    // Only the thread holding the key may enter a DF, since the memo and the flags set here belong
    // to the current hold and Unlock resets them.
    if (!_HoldsKey()) return QXR_INVALID_PARAM;
    std::uint16_t current = 0;
    const bool factsVouch = __SharesEveryExchange() && m_cardFacts.OnlyOwnUserWrites();
    if ((m_bKeyToldDF || factsVouch) && m_memo.CurrentDF(&current) && current == dfId) {
        // Reliance is recorded only when the facts vouched rather than the key;
        // _NoteWhetherKeyAgrees then asks the key if a later command goes against it.
        m_bReliedOnDF = m_bReliedOnDF || !m_bKeyToldDF;
        return QXR_OK;
    }
    QXR status = GetCurrentDFFid(&current);
    if (status != QXR_OK || current == dfId) return status;
    // A move between two DFs other than the MF passes through the MF first: from 0x5001 to 0x5002
    // it selects 0x3F00 and then 0x5002. From 0x3F00 the target is selected directly, and a failed
    // MF selection is returned.
    if (current != kMFId && dfId != kMFId) status = SelectFile(kMFId);
    return status == QXR_OK ? SelectFile(dfId) : status;
}

// Query kinds 1 and 2 go out unchanged as P1 and every other kind as zero, so kind 5 asks as kind
// 0. The command builder decodes the reply, which Le limits to ten bytes.
QXR CDevice::GetFileInfo(FileInfo* info, std::uint32_t queryKind) {
    if (!info) return QXR_INVALID_PARAM;
    if (!m_pCommandBuilder) return QXR_INVALID_HANDLE;
    const std::uint8_t p1 =
        queryKind == 1 || queryKind == 2 ? static_cast<std::uint8_t>(queryKind) : 0;
    const std::uint8_t command[] = {0x80, 0x34, p1, 0x00, 0x0A};
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR status = SendAPDU(command, sizeof(command), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    return m_pCommandBuilder->ParseFileInfo(reply.data(), replyLength, info);
}
