// Applications: the DF with its key file, key records and standard files, its deletion,
// and the key files of the containers inside it.
#include <algorithm>
#include <cstring>

#include "device/CardDevice.h"
#include "platform/Log.h"
#include "softcrypto/SystemRandom.h"

namespace {

constexpr std::uint16_t kAppKeyFileId = 0x0000;
constexpr std::uint32_t kAppKeyFileSize = 768;
constexpr std::uint16_t kDataInfoFileId = 0xEF60;
constexpr std::uint32_t kDataInfoFileSize = 32;
constexpr std::uint16_t kContainerInfoFileId = 0xEF02;
constexpr std::uint32_t kContainerInfoFileSize = 2650;
constexpr std::uint16_t kConfigFileId = 0x5E00;
constexpr std::uint32_t kConfigFileSize = 880;
// Drawn anew whenever the application's files are made, so that whoever kept the
// application's identity sees it made again, by whichever library and process.
constexpr std::uint16_t kAppIdentityFileId = 0xEF03;
constexpr std::uint32_t kAppIdentitySize = 8;

// The files of container n lie at these ids + 2n: exchange pair first, signature pair next.
constexpr std::uint16_t kPrivateKeyFileBase = 0x2F11;
constexpr std::uint16_t kPublicKeyFileBase = 0x2F31;
constexpr std::uint16_t kCertificateFileBase = 0x2F51;
// Beyond the tenth container the ids run into another container's files.
constexpr std::uint32_t kMaxContainers = 10;
constexpr std::uint32_t kKeyFileSize = 1024;

// Builds the create parameters shared by the files made here. byte4 to byte7 keep their defaults,
// with byte5 at 0xFF.
FileCreateParams Params(std::int32_t fileClass, std::uint32_t size, std::uint8_t access1,
                        std::uint8_t access2, std::uint8_t number) {
    FileCreateParams params;
    params.fileClass = fileClass;
    params.size = size;
    params.accessByte1 = access1;
    params.accessByte2 = access2;
    params.byte3 = number;
    return params;
}

// Only the private-key template sends byte4, byte6 and byte7, so they are set only here.
FileCreateParams PrivateKeyFile(std::uint8_t keyNumber) {
    FileCreateParams params = Params(FILE_CLASS_PRIVATE_KEY, kKeyFileSize, 0xEF, 0xF2, keyNumber);
    params.byte4 = 0xF0;
    params.byte6 = 0xF2;
    params.byte7 = 0xF2;
    return params;
}

// For example, container 3's signature public key file is 0x2F31 + 6 + 1 = 0x2F38.
std::uint16_t ContainerFile(std::uint16_t base, std::uint32_t index, bool signPair) {
    return static_cast<std::uint16_t>(base + 2 * index + (signPair ? 1 : 0));
}

// It is reached only with pins that the argument check has already found non-null.
std::uint32_t TextLength(const char* text) { return static_cast<std::uint32_t>(std::strlen(text)); }

}  // namespace

QXR CDevice::CreateApp(std::uint16_t dfId, std::uint32_t dfSize, std::uint32_t, std::uint32_t,
                       const char* soPin, std::uint32_t soTries, const char* userPin,
                       std::uint32_t userTries) {
    // Refused before the DF exists, so bad arguments leave no half-made application.
    QXR status = _CheckAppKeyArguments(soPin, soTries, userPin, userTries);
    if (status != QXR_OK) return status;
    // The DF gets access bytes 0xF0 and number 0. dfSize goes to the builder, though the second
    // generation does not send it for a DF.
    status = _CreateFile(dfId, Params(FILE_CLASS_DF, dfSize, 0xF0, 0xF0, 0));
    // Each failed step skips the later ones. SelectFile makes the new DF current, so the files
    // CreateAppFiles makes go inside it.
    if (status != QXR_OK) {
        QXLOG_ERR("  CreateApp-_CreateFile-DF(0x%04x) failed.[FILE_CLASS_DF]. rv = 0x%08x", dfId,
                  status);
    } else if ((status = SelectFile(dfId)) != QXR_OK) {
        QXLOG_ERR("  CreateApp-_SelectFile:0x%04x failed. [FILE_CLASS_DF]. rv = 0x%08x", dfId,
                  status);
    } else if ((status = CreateAppFiles(soPin, soTries, userPin, userTries, true)) != QXR_OK) {
        QXLOG_ERR("  CreateApp-CreateAppFiles failed: AppID:0x%04x. rv = 0x%08x", dfId, status);
        // Only a file already existing inside the new DF is answered as QXR_FILE_EXISTS; a DF that
        // already exists returns the card's own status.
        if (status == QXR_SW_FILE_EXISTS) status = QXR_FILE_EXISTS;
    }
    // This runs on every path, failures included.
    ClearSecureState();
    return status;
}

QXR CDevice::CreateAppFiles(const char* soPin, std::uint32_t soTries, const char* userPin,
                            std::uint32_t userTries, bool configFile) {
    // The check is repeated so a direct caller is refused before any file is made. It also keeps
    // strlen in TextLength from seeing a null pin.
    QXR status = _CheckAppKeyArguments(soPin, soTries, userPin, userTries);
    if (status != QXR_OK) return status;
    // The key file comes first and holds no key until _LoadSafeAppKeys writes the records at the
    // end.
    status = _CreateFile(kAppKeyFileId, Params(FILE_CLASS_KEY, kAppKeyFileSize, 0x0F, 0x54, 0));
    if (status != QXR_OK) {
        QXLOG_ERR("CreateAppFiles-_CreateFile 0x%04x failed(PIN). rv = 0x%08x", kAppKeyFileId,
                  status);
        return status;
    }
    status =
        _CreateFile(kDataInfoFileId, Params(FILE_CLASS_BINARY, kDataInfoFileSize, 0xF0, 0xF0, 3));
    if (status != QXR_OK) {
        QXLOG_ERR("CreateAppFiles-_CreateFile 0x%04x failed(DataInfo). rv = 0x%08x",
                  kDataInfoFileId, status);
        return status;
    }
    // Each binary file is zeroed right after it is made; the configuration file below is filled
    // with 0xFF instead.
    status = _ZeroBinary(kDataInfoFileId, kDataInfoFileSize, 0x00, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) {
        QXLOG_ERR("CreateAppFiles-_ZeroBinary 0x%04x failed(DataInfo). rv = 0x%08x",
                  kDataInfoFileId, status);
        return status;
    }
    status = _CreateFile(kContainerInfoFileId,
                         Params(FILE_CLASS_BINARY, kContainerInfoFileSize, 0xF0, 0xF0, 4));
    if (status != QXR_OK) {
        QXLOG_ERR("CreateAppFiles-_CreateFile 0x%04x failed(ContainerInfo). rv = 0x%08x",
                  kContainerInfoFileId, status);
        return status;
    }
    status = _ZeroBinary(kContainerInfoFileId, kContainerInfoFileSize, 0x00, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) {
        QXLOG_ERR("CreateAppFiles-_ZeroBinary 0x%04x failed(ContainerInfo). rv = 0x%08x",
                  kContainerInfoFileId, status);
        return status;
    }
    // The configuration file is made only when asked for; a failure here returns without a log
    // line.
    if (configFile) {
        status =
            _CreateFile(kConfigFileId, Params(FILE_CLASS_BINARY, kConfigFileSize, 0xF0, 0xF0, 5));
        if (status == QXR_OK)
            status = _ZeroBinary(kConfigFileId, kConfigFileSize, 0xFF, FILE_TRANSFER_PLAIN);
        if (status != QXR_OK) return status;
    }
    status = _WriteNewAppIdentity();
    if (status != QXR_OK) return status;
    // The keys come last, the user PIN last of all: an application whose user PIN answers
    // has all its files.
    status = _LoadSafeAppKeys(soPin, TextLength(soPin), userPin, TextLength(userPin), soTries,
                              userTries);
    if (status != QXR_OK) QXLOG_ERR("CreateAppFiles-_LoadSafeAppKeys failed. rv = 0x%08x", status);
    return status;
}

QXR CDevice::_WriteNewAppIdentity() {
    std::uint8_t identity[kAppIdentitySize] = {};
    // 0 stands for an application made without an identity.
    while (std::all_of(identity, identity + kAppIdentitySize, [](std::uint8_t b) { return !b; })) {
        const QXR status = FillSystemRandom(identity, kAppIdentitySize);
        // A failing random source returns before the identity file is made.
        if (status != QXR_OK) return status;
    }
    QXR status =
        _CreateFile(kAppIdentityFileId, Params(FILE_CLASS_BINARY, kAppIdentitySize, 0xF0, 0xF0, 0));
    if (status == QXR_OK)
        status = WriteFile(kAppIdentityFileId, 0, identity, kAppIdentitySize, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK)
        QXLOG_ERR("CreateAppFiles-identity 0x%04x failed. rv = 0x%08x", kAppIdentityFileId, status);
    return status;
}

QXR CDevice::GetAppIdentity(std::uint64_t* identity) {
    if (!identity) return QXR_INVALID_PARAM;
    std::uint8_t bytes[kAppIdentitySize] = {};
    std::uint32_t length = kAppIdentitySize;
    const QXR status = ReadFileStart(kAppIdentityFileId, bytes, &length);
    // A missing identity file is no error: the identity then reads as 0, the value of an
    // application made without one.
    if (status != QXR_OK && status != QXR_SW_FILE_NOT_FOUND) return status;
    *identity = 0;
    // The bytes are read high byte first, so 01 02 03 04 05 06 07 08 gives 0x0102030405060708.
    for (const std::uint8_t byte : bytes) *identity = *identity << 8 | byte;
    return QXR_OK;
}

QXR CDevice::DeleteApplication(std::uint16_t dfId) {
    // This fails until a command builder is set for the device's COS.
    if (!m_pCommandBuilder) return QXR_INVALID_HANDLE;
    // The buffer is sized for the largest command any builder makes.
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof(command);
    // The generation decides the command: the first sends the id unless it is 0, and the second
    // uses its EF delete command.
    const QXR status = m_pCommandBuilder->DeleteDF(command, &length, dfId);
    if (status != QXR_OK) return status;
    return _SendCommand(command, length);
}

QXR CDevice::CreateContainerKeyFiles(std::uint32_t index, bool exchangePair, bool signPair,
                                     bool deleteCerts) {
    if (index >= kMaxContainers) return QXR_INVALID_PARAM;
    // Numbers run from 10 * index + 1. For index 2 with both pairs, the public files get 21 and 22
    // and the private files 23 and 24; with one pair only, they get 21 and 22.
    auto keyNumber = static_cast<std::uint8_t>(10 * index + 1);
    QXR status = QXR_OK;
    // The public files come first, for both pairs, then the private files; a failure in this loop
    // skips the second one.
    for (const bool sign : {false, true}) {
        if (!(sign ? signPair : exchangePair)) continue;
        const std::uint16_t fileId = ContainerFile(kPublicKeyFileBase, index, sign);
        status =
            _CreateFile(fileId, Params(FILE_CLASS_BINARY, kKeyFileSize, 0xF0, 0xF0, keyNumber));
        // An existing public file is kept and still zeroed below, and the zeroing's status
        // replaces this one.
        if (status == QXR_SW_FILE_EXISTS) {
            QXLOG_WRN("    Create PubKey File 0x%04x failed. The file is exist, but it is OK.",
                      fileId);
        } else if (status != QXR_OK) {
            QXLOG_ERR("    _CreateFile-PubKey(0x%04x) failed! rv = 0x%08x.", fileId, status);
            break;
        }
        status = _ZeroBinary(fileId, kKeyFileSize, 0x00, FILE_TRANSFER_PLAIN);
        if (status != QXR_OK) {
            QXLOG_ERR("    _ZeroBinary-PubKey(0x%04x) failed! rv = 0x%08x.", fileId, status);
            break;
        }
        ++keyNumber;
    }
    for (const bool sign : {false, true}) {
        if (status != QXR_OK) break;
        if (!(sign ? signPair : exchangePair)) continue;
        const std::uint16_t fileId = ContainerFile(kPrivateKeyFileBase, index, sign);
        // Existing private files are kept and count as made. Any other failure ends the loop at
        // its next check.
        status = _CreateFile(fileId, PrivateKeyFile(keyNumber++));
        if (status == QXR_SW_FILE_EXISTS) {
            QXLOG_WRN("    Create PrivKey File 0x%04x failed. The file is exist. but it is OK.",
                      fileId);
            status = QXR_OK;
        } else if (status != QXR_OK) {
            QXLOG_ERR("    _CreateFile-PrivKey(0x%04x) failed! rv = 0x%08x.", fileId, status);
        }
    }
    // Both certificate files are deleted whichever pairs were asked for and whatever the outcome,
    // and their results are ignored.
    if (deleteCerts) {
        DeleteFile(ContainerFile(kCertificateFileBase, index, false));
        DeleteFile(ContainerFile(kCertificateFileBase, index, true));
    }
    // Rolls back only when both pairs were asked for, deleting all four key files of the
    // container.
    if (status != QXR_OK && exchangePair && signPair) DeleteContainerKeyFiles(index);
    return status;
}

// A file that is already missing counts as deleted; the first other failure is the result,
// and the other files are deleted all the same.
QXR CDevice::DeleteContainerKeyFiles(std::uint32_t index) {
    if (index >= kMaxContainers) return QXR_INVALID_PARAM;
    const std::uint16_t files[] = {
        ContainerFile(kPublicKeyFileBase, index, false),
        ContainerFile(kPrivateKeyFileBase, index, false),
        ContainerFile(kPublicKeyFileBase, index, true),
        ContainerFile(kPrivateKeyFileBase, index, true),
    };
    QXR result = QXR_OK;
    // Files are deleted in this order: exchange public, exchange private, signature public,
    // signature private.
    for (const std::uint16_t fileId : files) {
        const QXR status = DeleteFile(fileId);
        if (status != QXR_OK && status != QXR_SW_FILE_NOT_FOUND && result == QXR_OK)
            result = status;
    }
    return result;
}
