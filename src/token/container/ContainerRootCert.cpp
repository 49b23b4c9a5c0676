// The root certificate of a container: the certificate of an authority kept beside the
// container's key pairs, written by the certificate objects.
#include "platform/Log.h"
#include "token/container/Container.h"
#include "token/container/ContainerCertFiles.h"

namespace {

// A file that was made or half written is deleted again.
QXR WriteRootCertFile(CCertFiles& files, std::uint16_t fileId, const std::uint8_t* der,
                      std::uint32_t length) {
    QXR status = files.Create(fileId, length, kRootCertificateFileSlack);
    if (status != QXR_OK) {
        QXLOG_ERR("Create RootCert failed! rv = 0x%08x, FileID: 0x%4x", status, fileId);
    } else {
        status = files.Write(fileId, der, length);
        if (status != QXR_OK)
            QXLOG_ERR("Write RootCert failed! rv = 0x%08x, FileID : 0x%4x", status, fileId);
    }
    if (status != QXR_OK) files.Delete(fileId);
    return status;
}

}  // namespace

QXR CContainer::ImportRootCert(const std::uint8_t* der, std::uint32_t length) {
    if (m_byIndex >= kContainerCount || !der || length == 0 || length > kMaxRootCertificateLength)
        return QXR_INVALID_PARAM;
    CCertFiles files;
    QXR status = files.Open(m_pIToken);
    if (status == QXR_OK) status = _ReadRecord();
    if (status != QXR_OK) return status;

    const std::uint16_t fileId = RootCertificateFileId(m_byIndex);
    const bool replacing = m_record.rootCertificate == 1;
    if (replacing) {
        status = files.Delete(fileId);
        if (status != QXR_OK) {
            QXLOG_ERR("Delete Old RootCert failed! rv = 0x%08x, FileID : 0x%4x", status, fileId);
            return status;
        }
    }
    status = WriteRootCertFile(files, fileId, der, length);
    if (status == QXR_OK) {
        ContainerInfoRecord updated = m_record;
        updated.rootCertificate = 1;
        updated.status = CONTAINER_CERTIFIED;
        status = m_pIToken->WriteContainerInfoFile(&updated, m_byIndex, 1);
        if (status == QXR_OK) {
            m_record = updated;
        } else {
            QXLOG_ERR("UpdateContainerInfo failed! rv = 0x%08x", status);
            files.Delete(fileId);
        }
    }
    if (status != QXR_OK) {
        // The record must not go on claiming the certificate that was deleted.
        if (replacing) {
            ForgetCertificate(&m_record, &m_record.rootCertificate);
            m_pIToken->WriteContainerInfoFile(&m_record, m_byIndex, 1);
        }
        return status;
    }
    BroadcastCertificateChange(false);
    return QXR_OK;
}
