// A new token X.509 certificate onto the card: into the file of the key pair that holds its
// key, else as the root certificate of a new certificate-authority container.
#include <cstring>
#include <new>

#include "device/Device.h"
#include "platform/Broadcast.h"
#include "platform/Log.h"
#include "platform/Uuid.h"
#include "token/container/CSPContainerName.h"
#include "token/container/Container.h"
#include "token/container/ContainerCertFiles.h"
#include "token/objects/CardCertificate.h"
#include "token/objects/CertificateFiles.h"
#include "token/objects/CertificateX509.h"

namespace {

constexpr const char* kWriteName = "CCerificateX509::_WriteCertToSCard";
// "\\@<slot>\<name>" with its terminator.
constexpr std::uint32_t kCSPNameSize = 114;

// The container a label names: its first 64 characters.
std::string LabelContainerName(const std::array<char, kObjectLabelSize>& label) {
    return std::string(label.data(), ::strnlen(label.data(), kContainerNameSize));
}

CK_RV Exit(CK_RV rv) {
    if (rv == CKR_OK)
        QXLOG_DBG("Exit  %s. (0x%08lx)", kWriteName, rv);
    else
        QXLOG_ERR("Exit  %s. (0x%08lx)", kWriteName, rv);
    return rv;
}

}  // namespace

CK_RV CCerificateX509::_WriteCertToSCard(X509Values* values) {
    QXLOG_DBG("Enter %s. ", kWriteName);
    const Bytes& der = *values->value;
    ICertificate* made = nullptr;
    QXR status = ICertificate::CreateICertificate(CERT_CLASS_USER, der.data(),
                                                  static_cast<std::uint32_t>(der.size()), &made);
    if (status != QXR_OK) {
        QXLOG_ERR("ICertificate::CreateICertificate return failed. rv = 0x%08x", status);
        return Exit(status);
    }
    CertificatePtr certificate(made);
    const std::string name = LabelContainerName(values->cert.storage.szLabel);
    std::uint32_t named = kContainerCount, found = 0;
    if (!name.empty() && IContainer::FindIContainer(m_pIToken, name.c_str(), &found) == QXR_OK)
        named = found;
    if (named != kContainerCount) {
        QXLOG_INF("FindIContainer. index = %d. m_wObjectFID = %d", static_cast<int>(named),
                  m_wObjectFID);
        std::uint32_t pair = 0;
        if (GetCertIndexInContainer(certificate.get(), named, &pair) == CKR_OK)
            return Exit(_WritePairCert(values, certificate.get(), named, pair, true));
    }
    // The key may be in a container of another name, which takes the label only when no
    // other container has it.
    for (std::uint32_t index = 0; index < kContainerCount; ++index) {
        std::uint32_t pair = 0;
        if (index != named && GetCertIndexInContainer(certificate.get(), index, &pair) == CKR_OK)
            return Exit(_WritePairCert(values, certificate.get(), index, pair,
                                       named == kContainerCount));
    }
    // No key of the card is the certificate's. Its label names a container of other keys,
    // which cannot hold it as well, or names the authority container made for it.
    if (named != kContainerCount) {
        QXLOG_ERR("Container %s holds no key of the certificate.", name.c_str());
        return Exit(CKR_TEMPLATE_INCONSISTENT);
    }
    return Exit(_WriteAuthorityCert(values));
}

CK_RV CCerificateX509::_WritePairCert(X509Values* values, ICertificate* certificate,
                                      std::uint32_t index, std::uint32_t pair, bool labelIsFree) {
    ContainerInfoRecord record{};
    QXR status = m_pIToken->ReadContainerInfoFile(&record, index, 1);
    if (status != QXR_OK) return status;
    // One certificate file per pair: a second certificate would take the first one's place.
    if (record.certificate[pair]) {
        QXLOG_ERR("The key pair %u of container %s holds a certificate already.", pair,
                  RecordName(record).c_str());
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // The certificate reads back its container's name, and so do the container's keys: a
    // label that is not that name renames the container while no certificate reads the name
    // and no other container has the label.
    const std::string label = LabelContainerName(values->cert.storage.szLabel);
    if (!label.empty() && label != RecordName(record)) {
        if (!labelIsFree || record.certificate[KEY_PAIR_EXCHANGE] ||
            record.certificate[KEY_PAIR_SIGNATURE]) {
            QXLOG_ERR("The key of the certificate is in container %s, not %s.",
                      RecordName(record).c_str(), label.c_str());
            return CKR_TEMPLATE_INCONSISTENT;
        }
        std::memset(record.name, 0, sizeof record.name);
        std::memcpy(record.name, label.data(), label.size());
    }
    // The registration names the container the certificate went to.
    std::uint32_t slotId = 0;
    status = m_pIToken->GetIDevice()->GetSlotID(&slotId);
    if (status != QXR_OK) {
        QXLOG_ERR("_WriteCertToSCard#GetSlotID failed. rv = 0x%08x", status);
        return status;
    }
    const std::string containerName = RecordName(record);
    char cspName[kCSPNameSize] = {};
    FormatCSPContainerName(cspName, sizeof cspName, slotId, containerName.c_str());

    CCertFiles files;
    status = files.Open(m_pIToken);
    if (status != QXR_OK) {
        QXLOG_ERR("GetAppID failed. rv = 0x%08x", status);
        return status;
    }
    const std::uint16_t fileId = CertificateFileId(index, pair);
    const Bytes& der = *values->value;
    const auto length = static_cast<std::uint32_t>(der.size());
    status = files.Create(fileId, length, kRootCertificateFileSlack);
    if (status == QXR_SW_FILE_EXISTS) {
        QXLOG_WRN("CreateCert return failed. rv = 0x%08x", status);
        status = files.Delete(fileId);
        if (status == QXR_OK) status = files.Create(fileId, length, kRootCertificateFileSlack);
    }
    if (status != QXR_OK) {
        QXLOG_ERR("CreateCert return failed. rv = 0x%08x", status);
        return status;
    }
    status = files.Write(fileId, der.data(), length);
    if (status != QXR_OK) {
        QXLOG_ERR("WriteCert CertFile(0x%08x) failed. rv = 0x%08x", fileId, status);
        return status;
    }
    std::memset(values->cert.storage.szLabel.data(), 0, values->cert.storage.szLabel.size());
    std::memcpy(values->cert.storage.szLabel.data(), record.name, sizeof record.name);
    values->cert.storage.wObjectFID = fileId;
    record.certificate[pair] = 1;
    KeepCertificateInKeyBlock(&record.keyBlocks[pair], values->subject.data(),
                              values->subject.size(), values->id.data(), values->id.size());
    // A pair that has an identifier keeps it, and the certificate shows it from now on.
    ReadCertificateId(certificate, record.keyBlocks[pair], &values->id);
    const CertRegistration registration{cspName, record.usage[pair] == KEY_USAGE_SIGNATURE
                                                     ? CERT_SPEC_SIGNATURE
                                                     : CERT_SPEC_EXCHANGE};
    return _RecordWrittenCert(certificate, index, &record, &registration);
}

CK_RV CCerificateX509::_WriteAuthorityCert(X509Values* values) {
    const Bytes& der = *values->value;
    ICertificate* made = nullptr;
    // Cached as what it is, the certificate of an authority.
    QXR status = ICertificate::CreateICertificate(
        CERT_CLASS_AUTHORITY, der.data(), static_cast<std::uint32_t>(der.size()), &made);
    if (status != QXR_OK) return status;
    CertificatePtr certificate(made);
    std::string name = LabelContainerName(values->cert.storage.szLabel);
    // A certificate without a label goes into a container named by a fresh UUID.
    if (name.empty()) {
        char uuid[kUuidTextSize];
        if (NewUuidText(uuid) != QXR_OK) return CKR_FUNCTION_FAILED;
        name = uuid;
        std::memcpy(values->cert.storage.szLabel.data(), uuid, sizeof uuid);
    }
    std::uint32_t index = 0;
    status = IContainer::CreateIContainer(m_pIToken, name.c_str(), &index);
    if (status != QXR_OK) {
        QXLOG_ERR("  IContainer::CreateIContainer %s Failed. rv=0x%08x", name.c_str(), status);
        return CKR_DEVICE_ERROR;
    }
    auto* container = new (std::nothrow) CContainer(m_pIToken);
    if (!container) return QXR_NO_MEMORY;
    status = container->SetParam(0, name.c_str(), static_cast<std::uint8_t>(index));
    if (status != QXR_OK) {
        QXLOG_ERR("  CreateIContainer#pContainer->SetParam failed. rv=%08x", status);
    } else {
        status = container->ImportRootCert(der.data(), static_cast<std::uint32_t>(der.size()));
        if (status != QXR_OK)
            QXLOG_ERR("  CreateIContainer#ImportRootCert failed. rv=%08x", status);
    }
    container->Release();
    if (status != QXR_OK) return status;

    ContainerInfoRecord record{};
    status = m_pIToken->ReadContainerInfoFile(&record, index, 1);
    if (status != QXR_OK) {
        QXLOG_ERR("ReadContainerInfoFile return failed. rv = 0x%08x", status);
        return status;
    }
    values->cert.storage.wObjectFID = RootCertificateFileId(index);
    record.type = CONTAINER_TYPE_CA;
    record.rootCertificate = 1;
    KeepCertificateInKeyBlock(&record.keyBlocks[KEY_PAIR_EXCHANGE], values->subject.data(),
                              values->subject.size(), values->id.data(), values->id.size());
    ReadCertificateId(certificate.get(), record.keyBlocks[KEY_PAIR_EXCHANGE], &values->id);
    return _RecordWrittenCert(certificate.get(), index, &record, nullptr);
}

CK_RV CCerificateX509::_RecordWrittenCert(ICertificate* certificate, std::uint32_t index,
                                          ContainerInfoRecord* record,
                                          const CertRegistration* registration) {
    record->status = CONTAINER_CERTIFIED;
    QXR status = m_pIToken->WriteContainerInfoFile(record, index, 1);
    if (status != QXR_OK) {
        QXLOG_ERR("WriteContainerInfoFile(Write Cert. Index:%d) failed. rv = 0x%08x",
                  static_cast<int>(index), status);
        return status;
    }
    char serial[kSerialTextSize] = {};
    status = m_pIToken->GetIDevice()->GetSN(serial, SN_READ_MODE_DEFAULT);
    if (status != QXR_OK) {
        QXLOG_ERR("GetSN Cert failed. rv = 0x%08x", status);
        return status;
    }
    // The card holds the certificate now: a cache that cannot take it does not undo the
    // object, but leaves it unregistered, as the key's removal finds its registrations
    // through the cache only.
    status = certificate->AddToCache(serial);
    if (status != QXR_OK) {
        QXLOG_WRN("Add Cert failed. rv = 0x%08x", status);
    } else if (registration) {
        status = certificate->Register(kCertProviderName, registration->containerName,
                                       registration->keySpec);
        if (status != QXR_OK) QXLOG_WRN("Register cert to system failed. rv = 0x%08x", status);
    }
    // An authority's certificate is the device monitor's to register: it is asked to once
    // the record names the container an authority's.
    BroadcastCertificateChange(!registration);
    return CKR_OK;
}
