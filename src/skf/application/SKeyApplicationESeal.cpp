// The seal data file of an application: one binary file holding the seal data as its
// program wrote it, whole SM4 blocks enciphered under one of the card's e-seal keys.
#include <vector>

#include "device/Device.h"
#include "skf/application/SKeyApplication.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// Keeps an application's seal data in one card file with a fixed id and reads it back through the
// card's cipher. CreateESealFile makes the file at exactly the data's size and writes it whole.
// GetESealFileSize selects the file and reports its size from the card's file info. ReadESealFile
// takes *length as the exact number of stored bytes to read, so callers first get it from
// GetESealFileSize. It then has the card process those bytes under the given key index in ECB or
// CBC mode.
constexpr std::uint32_t kFileKindEF = 1;
constexpr std::uint16_t kESealFileId = 0x5E50;
constexpr std::uint8_t kESealFileAccess = 0x44;
constexpr std::uint32_t kCardModeECB = 2;
constexpr std::uint32_t kCardModeCBC = 1;
constexpr std::uint32_t kFileInfoOfSelected = 1;

}  // namespace

// An existing file is deleted and created again at the new size rather than overwritten. If the
// write then fails, the new file is deleted, and the result of that deletion is ignored.
QXR CSKeyApplication::CreateESealFile(const std::uint8_t* data, std::uint32_t size) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::CreateESealFile", &usrv);
    IDevice* card = GetSKDevice()->GetIDevice();
    usrv = card->CreateFile(kFileKindEF, kESealFileId, size, kESealFileAccess, kESealFileAccess,
                            false);
    if (usrv == QXR_SW_FILE_EXISTS) {
        usrv = card->DeleteFile(kESealFileId);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "DeleteFile failed! usrv = 0x%08x", usrv);
            return usrv;
        }
        usrv = card->CreateFile(kFileKindEF, kESealFileId, size, kESealFileAccess, kESealFileAccess,
                                false);
    }
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "CreateFile failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = card->WriteFile(kESealFileId, 0, data, size, FILE_TRANSFER_PLAIN);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFile failed! usrv = 0x%08x", usrv);
        // No seal data rather than a part of it.
        card->DeleteFile(kESealFileId);
    }
    return usrv;
}

QXR CSKeyApplication::GetESealFileSize(std::uint32_t* size) {
    IDevice* card = GetSKDevice()->GetIDevice();
    QXR usrv = card->SelectFile(kESealFileId);
    FileInfo info;
    if (usrv == QXR_OK) usrv = card->GetFileInfo(&info, kFileInfoOfSelected);
    if (usrv == QXR_OK) *size = info.fileSize;
    return usrv;
}

// *length is both the number of stored bytes to read and, for the card call, the room of out,
// which the card call then overwrites. bECB selects kCardModeECB, otherwise kCardModeCBC, and no
// IV is passed.
QXR CSKeyApplication::ReadESealFile(bool bECB, std::uint32_t keyIndex, std::uint8_t* out,
                                    std::uint32_t* length) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::ReadESealFile", &usrv);
    IDevice* card = GetSKDevice()->GetIDevice();
    std::vector<std::uint8_t> sealed(*length);
    std::uint32_t read = *length;
    usrv = card->ReadFile(kESealFileId, 0, sealed.data(), &read, FILE_TRANSFER_PLAIN);
    // A short read is treated as an error, not as a partial result.
    if (usrv == QXR_OK && read != *length) usrv = QXR_INVALID_DATA;
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ReadFile failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = card->EPSEncryptAndDecrypt(true, keyIndex, bECB ? kCardModeECB : kCardModeCBC, false,
                                      nullptr, 0, sealed.data(), read, out, length);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "EPSEncrypAndDecrypt failed! usrv = 0x%08x", usrv);
    return usrv;
}
