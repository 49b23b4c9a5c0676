// The certificates of a container's key pairs, written and read as the key parameter
// KP_CERTIFICATE. A written certificate is registered in the user's certificate stores
// under the container, so that applications find its key on the key.
#include <algorithm>
#include <cstring>
#include <memory>

#include "device/DeviceInterface.h"
#include "platform/Certificate.h"
#include "platform/Log.h"
#include "platform/ReleasePtr.h"
#include "token/container/CSPContainerName.h"
#include "token/container/Container.h"
#include "token/container/ContainerCertFiles.h"
#include "token/container/ContainerParams.h"
#include "token/keys/IKey.h"

namespace {

constexpr std::uint32_t kMaxEncodedName = 256;
constexpr std::uint32_t kMaxSubjectText = 260;        // terminator included
constexpr std::uint32_t kMaxKeyIdProperty = 1 + 255;  // length byte and identifier
// "\\@", the slot id, "\" and the name.
constexpr std::uint32_t kRegisteredNameSize = 128;

using CertificatePtr = ReleasePtr<ICertificate>;

// The signature pair for KEY_SPEC_SIGNATURE, else the exchange pair.
std::uint32_t PairOfKey(IKey* key) {
    return key->GetKeySpec() == KEY_SPEC_SIGNATURE ? KEY_PAIR_SIGNATURE : KEY_PAIR_EXCHANGE;
}

// The subject name and the subject key identifier of the certificate into the pair's key
// block; what cannot be read stays zero.
void FillKeyBlock(ICertificate* certificate, ContainerKeyBlock* block) {
    std::uint8_t subject[kMaxEncodedName];
    std::uint32_t subjectLength = sizeof subject;
    QXR status = certificate->GetProperty(CERT_PROP_SUBJECT, subject, &subjectLength, false);
    if (status == QXR_OK) {
        std::memcpy(block->subject, subject,
                    std::min<std::size_t>(subjectLength, sizeof block->subject));
        std::uint8_t keyId[kMaxKeyIdProperty];
        std::uint32_t keyIdLength = sizeof keyId;
        status = certificate->GetProperty(CERT_PROP_SUBJECT_KEY_ID, keyId, &keyIdLength, false);
        if (status == QXR_OK) {
            const std::uint32_t idLength =
                std::min<std::uint32_t>(keyId[0], static_cast<std::uint32_t>(kKeyBlockIdSize));
            std::memcpy(block->id, keyId + 1, idLength);
            SetKeyBlockIdLength(block, idLength);
        }
    }
    if (status != QXR_OK) QXLOG_WRN("Get Key Info failed! rv = 0x%08x", status);
}

// Lists the certificate in the key's certificate cache and registers it under the container
// for the provider; neither result is the caller's. A certificate the cache cannot take is
// not registered, as the key's removal finds its registrations through the cache only.
void RegisterCertificate(ICertificate* certificate, IDevice* device, std::uint32_t slotId,
                         const ContainerInfoRecord& record, std::uint32_t pair) {
    char serial[kSerialTextSize] = {};
    QXR status = device->GetSN(serial, SN_READ_MODE_DEFAULT);
    if (status == QXR_OK) status = certificate->AddToCache(serial);
    if (status != QXR_OK) {
        QXLOG_WRN("Add Cert failed: the certificate stays unregistered. rv = 0x%08x", status);
        return;
    }
    char name[kContainerNameSize + 1];
    ContainerNameToText(record.name, name);
    char registeredName[kRegisteredNameSize];
    FormatCSPContainerName(registeredName, sizeof registeredName, slotId, name);
    certificate->Register(kCSPProviderName, registeredName,
                          pair == KEY_PAIR_SIGNATURE ? CERT_SPEC_SIGNATURE : CERT_SPEC_EXCHANGE);
}

}  // namespace

QXR CContainer::SetKeyParam(IKey* key, std::uint32_t param, const std::uint8_t* data) {
    if (!key) return QXR_INVALID_PARAM;
    if (param != KP_CERTIFICATE) return key->SetParam(param, data);
    const QXR status = ImportCertForKey(key, data);
    if (status != QXR_OK) return status;
    m_pIToken->NotifyObjectChanged();
    BroadcastCertificateChange(true);
    return QXR_OK;
}

QXR CContainer::GetKeyParam(IKey* key, std::uint32_t param, std::uint8_t* out,
                            std::uint32_t* length) {
    if (!key) return QXR_INVALID_PARAM;
    if (param != KP_CERTIFICATE) return key->GetParam(param, out, length);
    return ReadCertForKey(key, out, length);
}

QXR CContainer::ImportCertForKey(IKey* key, const std::uint8_t* der) {
    if (!key || !der) return QXR_INVALID_PARAM;
    QXR status = _ReadRecord();
    if (status != QXR_OK) return status;
    if (!_HoldsPairOf(key)) return QXR_KEY_NOT_FOUND;

    IDevice* device = m_pIToken->GetIDevice();
    char serial[kSerialTextSize] = {};
    std::uint32_t slotId = 0;
    status = device->GetSN(serial, SN_READ_MODE_DEFAULT);
    if (status == QXR_OK) status = device->GetSlotID(&slotId);
    if (status != QXR_OK) return status;

    // Nothing past the header is read before the header vouches for the length.
    const std::uint32_t derLength = CertificateDerLength(der);
    if (derLength == 0) return QXR_CERT_INVALID;
    ICertificate* made = nullptr;
    status = ICertificate::CreateICertificate(CERT_CLASS_USER, der, derLength, &made);
    if (status != QXR_OK) return status;
    const CertificatePtr certificate(made);
    char subjectText[kMaxSubjectText] = {};
    std::uint32_t textLength = sizeof subjectText;
    status = certificate->GetProperty(CERT_PROP_SUBJECT, subjectText, &textLength, true);
    if (status != QXR_OK) return status;
    if (subjectText[0] == '\0') return QXR_CERT_INVALID;

    CCertFiles files;
    status = files.Open(m_pIToken);
    if (status != QXR_OK) return status;
    const std::uint32_t pair = PairOfKey(key);
    const std::uint16_t fileId = CertificateFileId(m_byIndex, pair);
    const bool replacing = m_record.certificate[pair] == 1;
    if (replacing) {
        status = files.Delete(fileId);
        if (status != QXR_OK) return status;
    }

    ContainerInfoRecord updated = m_record;
    ContainerKeyBlock& block = updated.keyBlocks[pair];
    std::memset(block.subject, 0, sizeof block.subject);
    std::memset(block.id, 0, sizeof block.id);
    SetKeyBlockIdLength(&block, 0);
    FillKeyBlock(certificate.get(), &block);

    status = files.Create(fileId, derLength, kCertificateFileSlack);
    if (status != QXR_OK) {
        QXLOG_ERR("CreateCert failed! rv = 0x%08x", status);
    } else {
        status = files.Write(fileId, der, derLength);
        if (status != QXR_OK) QXLOG_ERR("WriteFile failed! rv = 0x%08x", status);
    }
    if (status == QXR_OK) {
        updated.status = CONTAINER_CERTIFIED;
        updated.certificate[pair] = 1;
        updated.usage[pair] = pair == KEY_PAIR_SIGNATURE ? KEY_USAGE_SIGNATURE : KEY_USAGE_EXCHANGE;
        status = m_pIToken->WriteContainerInfoFile(&updated, m_byIndex, 1);
    }
    if (status != QXR_OK) {
        files.Delete(fileId);
        // The record must not go on claiming the certificate that was deleted.
        if (replacing) {
            ForgetCertificate(&m_record, &m_record.certificate[pair]);
            m_pIToken->WriteContainerInfoFile(&m_record, m_byIndex, 1);
        }
        return status;
    }
    m_record = updated;
    RegisterCertificate(certificate.get(), device, slotId, m_record, pair);
    return QXR_OK;
}

QXR CContainer::ReadCertForKey(IKey* key, std::uint8_t* out, std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    QXR status = _ReadRecord();
    if (status != QXR_OK) return status;
    if (!_HoldsPairOf(key)) return QXR_KEY_NOT_FOUND;
    const std::uint32_t pair = PairOfKey(key);
    if (m_record.certificate[pair] != 1) return QXR_CERT_NOT_EXISTS;
    CCertFiles files;
    status = files.Open(m_pIToken);
    if (status != QXR_OK) return status;
    status = files.Read(CertificateFileId(m_byIndex, pair), out, length);
    if (status != QXR_OK && status != QXR_BUFFER_TOO_SMALL)
        QXLOG_ERR("ReadCachedFileInApp failed! rv = 0x%08x", status);
    return status;
}

bool CContainer::_HoldsPairOf(IKey* key) {
    return m_byIndex < kContainerCount && key->GetContainerIndex() == m_byIndex &&
           IsKeyPairAlgorithm(key->GetAlgId());
}
