/*
 * Wraps one token's certificate files. Open stores the device, the application id and the serial
 * number, and Create, Write, Delete and Read pass those with a file id to the large-file cache
 * helpers. Open must succeed first, because the other methods use the device pointer it stores.
 * The free functions classify a file id, derive a DER length from a header, clear a record's
 * certificate flag and post change notices.
 */
#include "token/container/ContainerCertFiles.h"

#include "device/DeviceInterface.h"
#include "device/cache/CertificateFile.h"
#include "platform/Broadcast.h"
#include "platform/Certificate.h"
#include "token/token/IToken.h"

QXR CCertFiles::Open(IToken* token) {
    m_pDevice = token->GetIDevice();
    QXR status = token->GetAppID(&m_wAppID);
    if (status != QXR_OK) return status;
    // One byte of the serial buffer is kept back for the terminator written once GetSN reports the
    // length.
    m_dwSerialLength = sizeof m_szSerial - 1;
    status = token->GetSN(m_szSerial, &m_dwSerialLength);
    if (status != QXR_OK) return status;
    m_szSerial[m_dwSerialLength] = '\0';
    return QXR_OK;
}

QXR CCertFiles::Create(std::uint16_t fileId, std::uint32_t derLength, std::uint32_t slack) {
    // For example, a 1200-byte certificate with kCertificateFileSlack 16 asks the card for a
    // 1216-byte file.
    return m_pDevice->CreateCert(fileId, derLength + slack);
}

QXR CCertFiles::Write(std::uint16_t fileId, const std::uint8_t* der, std::uint32_t derLength) {
    return WriteCertificateFile(m_pDevice, m_szSerial, m_dwSerialLength, m_wAppID, fileId, der,
                                derLength);
}

QXR CCertFiles::Delete(std::uint16_t fileId) {
    return DeleteCertificateFile(m_pDevice, m_szSerial, m_dwSerialLength, m_wAppID, fileId,
                                 CertificateClassOfFile(fileId));
}

QXR CCertFiles::Read(std::uint16_t fileId, std::uint8_t* out, std::uint32_t* length) {
    return ReadCertificateFile(m_pDevice, m_szSerial, m_dwSerialLength, m_wAppID, fileId, out,
                               length);
}

std::uint32_t CertificateClassOfFile(std::uint16_t fileId) {
    const bool root =
        fileId >= RootCertificateFileId(0) && fileId < RootCertificateFileId(kContainerCount);
    return root ? CERT_CLASS_AUTHORITY : CERT_CLASS_USER;
}

std::uint32_t CertificateDerLength(const std::uint8_t header[4]) {
    // Only the 30 82 long form is accepted; e.g. 30 82 04 B0 gives 0x04B0 + 4 = 1204, the four
    // header bytes included. Any other start gives 0, which callers treat as invalid.
    if (header[0] != 0x30 || header[1] != 0x82) return 0;
    return (std::uint32_t{header[2]} << 8 | header[3]) + 4;
}

void ForgetCertificate(ContainerInfoRecord* record, std::uint8_t* flag) {
    *flag = 0;
    // This is checked after the flag is cleared, so the certificate being forgotten never counts
    // as another.
    const bool another = record->certificate[KEY_PAIR_EXCHANGE] == 1 ||
                         record->certificate[KEY_PAIR_SIGNATURE] == 1 ||
                         record->rootCertificate == 1;
    record->status = another ? CONTAINER_CERTIFIED : CONTAINER_IN_USE;
}

void BroadcastCertificateChange(bool containersChanged) {
    if (containersChanged)
        CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_CONTAINERS_CHANGED, 0);
    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_OBJECTS_CHANGED, 0);
}
