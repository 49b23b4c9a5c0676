// The export of a container's certificates, by which the device monitor registers them.
// The file's length prefix and the certificate's header are checked against each other, and
// the certificate must be whole, so a damaged, forged or half-written file hands out nothing.
#include <cstring>
#include <vector>

#include "device/DerItem.h"
#include "device/DeviceInterface.h"
#include "device/cache/HeldInApp.h"
#include "platform/Certificate.h"
#include "platform/Log.h"
#include "token/container/Container.h"
#include "token/container/ContainerCertFiles.h"
#include "token/container/ContainerParams.h"

namespace {

constexpr std::uint32_t kPlainMode = 1;
constexpr std::uint32_t kLengthPrefixSize = 2;
constexpr std::uint32_t kDerHeaderSize = 4;
constexpr std::uint32_t kExportHoldWaitMs = 10000;

// A file its record named is gone when another program took the certificate off the key
// since: for the reader, the container holds none.
QXR ReadFailure(QXR status, std::uint16_t fileId) {
    if (status == QXR_SW_FILE_NOT_FOUND) {
        QXLOG_INF("The certificate file 0x%04x left the key after its record was read.", fileId);
        return QXR_CERT_NOT_EXISTS;
    }
    QXLOG_ERR("Read Cert File failed! rv = 0x%08x, FileID : 0x%4x", status, fileId);
    return status;
}

}  // namespace

// The device monitor exports without a call's switch: the record and the file are read under
// one hold in the token's application, whatever DF another program left current.
QXR CContainer::ExportCert(std::uint32_t certificateClass, std::uint32_t keySpec, std::uint8_t* out,
                           std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    IDevice* device = m_pIToken->GetIDevice();
    std::uint16_t appId = 0;
    QXR status = m_pIToken->GetAppID(&appId);
    if (status != QXR_OK) return status;
    const CHeldInApp held(device, appId, kExportHoldWaitMs);
    if (held.Status() != QXR_OK) return held.Status();
    status = _ReadRecord();
    if (status != QXR_OK) return status;

    std::uint8_t flag = 1;
    std::uint16_t fileId;
    if (certificateClass == kExportRootCertificate) {
        flag = m_record.rootCertificate;
        fileId = RootCertificateFileId(m_byIndex);
    } else if (keySpec == CERT_SPEC_SIGNATURE) {
        flag = m_record.certificate[KEY_PAIR_SIGNATURE];
        fileId = CertificateFileId(m_byIndex, KEY_PAIR_SIGNATURE);
    } else {
        if (keySpec == CERT_SPEC_EXCHANGE) flag = m_record.certificate[KEY_PAIR_EXCHANGE];
        fileId = CertificateFileId(m_byIndex, KEY_PAIR_EXCHANGE);
    }
    if (flag != 1) {
        *length = 0;
        return QXR_CERT_NOT_EXISTS;
    }

    std::uint8_t prefix[kLengthPrefixSize] = {};
    std::uint32_t received = sizeof prefix;
    status = device->ReadFile(fileId, 0, prefix, &received, kPlainMode);
    if (status != QXR_OK) return ReadFailure(status, fileId);
    const std::uint32_t stored = std::uint32_t{prefix[0]} << 8 | prefix[1];
    if (received < kLengthPrefixSize || stored < kDerHeaderSize) return QXR_CERT_INVALID;
    if (!out) {
        *length = stored;
        return QXR_OK;
    }
    if (*length < stored) {
        *length = stored;
        return QXR_BUFFER_TOO_SMALL;
    }

    std::vector<std::uint8_t> file(kLengthPrefixSize + stored);
    received = static_cast<std::uint32_t>(file.size());
    status = device->ReadFile(fileId, 0, file.data(), &received, kPlainMode);
    if (status != QXR_OK) return ReadFailure(status, fileId);
    const std::uint8_t* der = file.data() + kLengthPrefixSize;
    const std::uint32_t derLength = CertificateDerLength(der);
    if (received < file.size() || derLength == 0 || derLength > stored ||
        !IsWholeCertificate(der, derLength)) {
        QXLOG_ERR("CContainer::ExportCert. Data in cert buffer is invalid.");
        return QXR_CERT_INVALID;
    }
    std::memcpy(out, der, stored);
    *length = derLength;
    return QXR_OK;
}
