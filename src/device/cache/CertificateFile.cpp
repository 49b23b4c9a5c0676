#include "device/cache/CertificateFile.h"

#include <algorithm>
#include <vector>

#include "device/DerItem.h"
#include "device/DeviceInterface.h"
#include "device/cache/FileInAppCache.h"
#include "device/cache/HeldInApp.h"
#include "platform/CertCache.h"
#include "platform/Log.h"

namespace {

constexpr std::uint32_t kLengthPrefixSize = 2;
constexpr std::uint32_t kMaxCertificateLength = 0xFFFF;
// A replacement's file lies this far above the file it replaces.
constexpr std::uint16_t kStagedFileDistance = 0x30;
// As long as a read of the file waits for the key.
constexpr std::uint32_t kCertificateHoldWaitMs = 10000;

struct CertificateFileKey {
    IDevice* device;
    const char* serial;
    std::uint32_t serialLength;
    std::uint16_t appId;
};

// The whole DER certificate of the file: QXR_CERT_INVALID when it holds none.
QXR ReadWhole(const CertificateFileKey& key, std::uint16_t fileId, std::vector<std::uint8_t>* der) {
    ILargeFileInAppShareMemory* files = CLargeFileInAppShareMemory::GetInstance();
    // Room for the longest certificate, so that the file's start is read once.
    der->resize(kMaxCertificateLength);
    std::uint32_t length = kMaxCertificateLength;
    QXR status = files->ReadLengthPrefixedFile(key.device, key.serial, key.serialLength, key.appId,
                                               fileId, der->data(), &length);
    der->resize(status == QXR_OK ? length : 0);
    if (status == QXR_OK && !IsWholeCertificate(der->data(), der->size()))
        status = QXR_INVALID_DATA;
    if (status == QXR_INVALID_DATA) {
        QXLOG_ERR("The certificate file 0x%04x holds no whole certificate.", fileId);
        return QXR_CERT_INVALID;
    }
    return status;
}

bool HoldsNoCertificate(QXR status) {
    return status == QXR_SW_FILE_NOT_FOUND || status == QXR_CERT_INVALID;
}

bool IsGone(QXR deletion) { return deletion == QXR_OK || deletion == QXR_SW_FILE_NOT_FOUND; }

// The whole certificate the file holds, read without a word when it holds none (a file
// missing, never completed or cut short): what its deletion takes off the key.
std::vector<std::uint8_t> HeldCertificate(IDevice* device, std::uint16_t fileId) {
    std::vector<std::uint8_t> file(kLengthPrefixSize + kMaxCertificateLength);
    auto read = static_cast<std::uint32_t>(file.size());
    if (device->ReadFile(fileId, 0, file.data(), &read, FILE_TRANSFER_PLAIN) != QXR_OK ||
        read < kLengthPrefixSize)
        return {};
    const std::uint32_t length = std::uint32_t{file[0]} << 8 | file[1];
    const std::uint8_t* der = file.data() + kLengthPrefixSize;
    if (kLengthPrefixSize + length > read || !IsWholeCertificate(der, length)) return {};
    return {der, der + length};
}

// What mirrors the key follows it: a certificate gone from it is registered and cached no
// longer.
void ForgetGoneCertificate(IDevice* device, const std::vector<std::uint8_t>& der,
                           std::uint32_t certClass) {
    if (der.empty()) return;
    char serial[kSerialTextSize] = {};
    QXR status = device->GetSN(serial, SN_READ_MODE_DEFAULT);
    if (status == QXR_OK) status = UnRegisterGoneCert(serial, der, certClass);
    if (status != QXR_OK)
        QXLOG_ERR("A certificate gone from the key stays registered. rv = 0x%08x", status);
}

QXR DeleteIfThere(const CertificateFileKey& key, std::uint16_t fileId) {
    const QXR status = CLargeFileInAppShareMemory::GetInstance()->DeleteFile(
        key.device, key.serial, key.serialLength, key.appId, fileId);
    return status == QXR_SW_FILE_NOT_FOUND ? QXR_OK : status;
}

QXR CreateAndWrite(const CertificateFileKey& key, std::uint16_t fileId, const std::uint8_t* der,
                   std::uint32_t length, std::uint32_t slack) {
    QXR status = DeleteIfThere(key, fileId);
    if (status == QXR_OK) status = key.device->CreateCert(fileId, length + slack);
    if (status == QXR_OK)
        status = WriteCertificateFile(key.device, key.serial, key.serialLength, key.appId, fileId,
                                      der, length);
    return status;
}

}  // namespace

std::uint16_t StagedCertificateFileId(std::uint16_t fileId) {
    return static_cast<std::uint16_t>(fileId + kStagedFileDistance);
}

QXR DeleteCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                          std::uint16_t appId, std::uint16_t fileId, std::uint32_t certClass) {
    if (!device) return QXR_INVALID_PARAM;
    const std::uint16_t stagedId = StagedCertificateFileId(fileId);
    std::vector<std::uint8_t> gone;
    QXR status = QXR_OK;
    QXR staged = QXR_OK;
    {
        // What is read is what goes: no other process writes the file in between.
        const CHeldInApp held(device, appId, kCertificateHoldWaitMs);
        if (held.Status() != QXR_OK) return held.Status();
        gone = HeldCertificate(device, fileId);
        if (gone.empty()) gone = HeldCertificate(device, stagedId);
        ILargeFileInAppShareMemory* files = CLargeFileInAppShareMemory::GetInstance();
        staged = files->DeleteFile(device, serial, serialLength, appId, stagedId);
        status = files->DeleteFile(device, serial, serialLength, appId, fileId);
    }
    if (IsGone(status) && IsGone(staged)) ForgetGoneCertificate(device, gone, certClass);
    return status;
}

QXR WriteCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                         std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* der,
                         std::uint32_t length) {
    if (!der || length == 0 || length > kMaxCertificateLength) return QXR_CERT_INVALID;
    ILargeFileInAppShareMemory* files = CLargeFileInAppShareMemory::GetInstance();
    QXR status = files->WriteFileAt(device, serial, serialLength, appId, fileId, der,
                                    kLengthPrefixSize, length);
    if (status != QXR_OK) return status;
    const std::uint8_t prefix[kLengthPrefixSize] = {static_cast<std::uint8_t>(length >> 8),
                                                    static_cast<std::uint8_t>(length)};
    return files->WriteFileAt(device, serial, serialLength, appId, fileId, prefix, 0,
                              kLengthPrefixSize);
}

QXR ReplaceCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                           std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* der,
                           std::uint32_t length, std::uint32_t slack, std::uint32_t certClass) {
    if (!device || !der || length == 0 || length > kMaxCertificateLength) return QXR_INVALID_PARAM;
    const CertificateFileKey key{device, serial, serialLength, appId};
    const std::uint16_t stagedId = StagedCertificateFileId(fileId);
    // Every step, the files made among them, in the application's DF.
    const CHeldInApp held(device, appId, kCertificateHoldWaitMs);
    if (held.Status() != QXR_OK) return held.Status();
    std::vector<std::uint8_t> current;
    QXR status = ReadWhole(key, fileId, &current);
    if (status == QXR_OK) {
        // The old certificate stays current until the new one is whole beside it.
        status = CreateAndWrite(key, stagedId, der, length, slack);
    } else if (HoldsNoCertificate(status)) {
        // A replacement stopped part way: the file beside, whole or not, holds what is
        // current, and the file itself is free to write.
        current = HeldCertificate(device, stagedId);
        status = QXR_OK;
    }
    if (status == QXR_OK) status = CreateAndWrite(key, fileId, der, length, slack);
    if (status == QXR_OK) status = DeleteIfThere(key, stagedId);
    if (status == QXR_OK && !std::equal(current.begin(), current.end(), der, der + length))
        ForgetGoneCertificate(device, current, certClass);
    return status;
}

QXR ReadCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                        std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                        std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    const CertificateFileKey key{device, serial, serialLength, appId};
    // The file and the one beside are read as they stand together.
    const CHeldInApp held(device, appId, kCertificateHoldWaitMs);
    if (held.Status() != QXR_OK) return held.Status();
    std::vector<std::uint8_t> der;
    QXR status = ReadWhole(key, fileId, &der);
    if (HoldsNoCertificate(status)) {
        // A replacement that stopped after its new certificate was whole beside the file.
        const QXR staged = ReadWhole(key, StagedCertificateFileId(fileId), &der);
        if (staged == QXR_OK) status = QXR_OK;
    }
    if (status != QXR_OK) return status;
    const auto derLength = static_cast<std::uint32_t>(der.size());
    if (out && *length < derLength) status = QXR_BUFFER_TOO_SMALL;
    if (status == QXR_OK && out) std::copy(der.begin(), der.end(), out);
    *length = derLength;
    return status;
}
