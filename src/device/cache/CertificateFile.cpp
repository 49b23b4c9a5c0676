#include "device/cache/CertificateFile.h"

#include <algorithm>
#include <vector>

#include "device/cache/FileInAppCache.h"
#include "platform/CertX509.h"
#include "platform/Log.h"

namespace {

constexpr std::uint32_t kLengthPrefixSize = 2;
constexpr std::uint32_t kMaxCertificateLength = 0xFFFF;

}  // namespace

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

QXR ReadCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                        std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                        std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    ILargeFileInAppShareMemory* files = CLargeFileInAppShareMemory::GetInstance();
    // Read aside: the caller's buffer gets the DER only once it proved whole. The buffer is
    // never empty, which would read as a length query.
    std::uint32_t read = out ? std::min(*length, kMaxCertificateLength) : 0;
    std::vector<std::uint8_t> der(read + 1);
    QXR status = files->ReadLengthPrefixedFile(device, serial, serialLength, appId, fileId,
                                               out ? der.data() : nullptr, &read);
    if (status == QXR_OK && out && !IsWholeX509Certificate(der.data(), read))
        status = QXR_INVALID_DATA;
    if (status == QXR_INVALID_DATA) {
        QXLOG_ERR("The certificate file 0x%04x holds no whole certificate.", fileId);
        return QXR_CERT_INVALID;
    }
    if (status == QXR_OK && out) std::copy_n(der.begin(), read, out);
    if (status == QXR_OK || status == QXR_BUFFER_TOO_SMALL) *length = read;
    return status;
}
