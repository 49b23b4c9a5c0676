// The token object list made again from the card: the data objects of the data-object
// files, then for each container in use its CONTAINER object, its certificates and the
// halves of its RSA key pairs. Objects still on the card stay as they are, handles and all;
// what left the card leaves the list, what is new joins it.
#include <algorithm>
#include <array>
#include <vector>

#include "device/DeviceInterface.h"
#include "device/DeviceRecords.h"
#include "platform/Log.h"
#include "platform/SecureMemory.h"
#include "token/container/ContainerLayout.h"
#include "token/objects/DataObjectCard.h"
#include "token/objects/ObjectQueries.h"
#include "token/token/CardToken.h"

namespace {

// The longest items of a data-object file the list takes; a longer one is skipped.
constexpr std::size_t kMaxListedDataLabel = 119;
constexpr std::size_t kMaxListedDataApplication = 63;
constexpr std::size_t kMaxListedDataObjectId = 64;

constexpr std::uint16_t FID_FIRST_CONTAINER_OBJECT = 1;
constexpr std::uint16_t FID_LAST_CONTAINER_OBJECT = 10;
// The certificate files of the key pairs, which the list makes again on every pass.
constexpr std::uint16_t FID_FIRST_PAIR_CERTIFICATE = 0x2F51;
constexpr std::uint16_t FID_LAST_PAIR_CERTIFICATE = 0x2F6F;

constexpr char kContainerLabel[] = "CONTAINER";

constexpr CK_BBOOL kTrue = CK_TRUE;
constexpr CK_BBOOL kFalse = CK_FALSE;
constexpr CK_OBJECT_CLASS kDataClass = CKO_DATA;
constexpr CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;
constexpr CK_OBJECT_CLASS kPublicKeyClass = CKO_PUBLIC_KEY;
constexpr CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;
constexpr CK_CERTIFICATE_TYPE kX509 = CKC_X_509;
constexpr CK_KEY_TYPE kRsa = CKK_RSA;

// A template of at most ten records over values the caller keeps alive.
class CCardTemplate {
public:
    CCardTemplate& Add(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        m_records.at(m_count++) = {type, const_cast<void*>(value), value ? length : 0};
        return *this;
    }
    CCardTemplate& Add(CK_ATTRIBUTE_TYPE type, const std::vector<std::uint8_t>& bytes) {
        return Add(type, bytes.empty() ? nullptr : bytes.data(), bytes.size());
    }
    const CK_ATTRIBUTE* Data() const { return m_records.data(); }
    CK_ULONG Count() const { return m_count; }

private:
    std::array<CK_ATTRIBUTE, 10> m_records{};
    CK_ULONG m_count = 0;
};

// An X.509 certificate of a container, named by the container.
CCardTemplate CertificateTemplate(const char* name, CK_ULONG labelLength,
                                  const std::uint16_t& fileId) {
    CCardTemplate certificate;
    certificate.Add(CKA_CLASS, &kCertificateClass, sizeof kCertificateClass)
        .Add(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509)
        .Add(CKA_MODIFIABLE, &kTrue, 1)
        .Add(CKA_TOKEN, &kTrue, 1)
        .Add(CKA_PRIVATE, &kFalse, 1)
        .Add(CKA_LABEL, name, labelLength)
        .Add(CKA_QXFID, &fileId, sizeof fileId);
    return certificate;
}

// A half of an RSA key pair, named by its container; the caller adds its two uses.
CCardTemplate KeyHalfTemplate(const CK_OBJECT_CLASS& objectClass, const CK_BBOOL& isPrivate,
                              const char* name, CK_ULONG labelLength, const std::uint8_t& algorithm,
                              const std::uint16_t& fileId) {
    CCardTemplate half;
    half.Add(CKA_CLASS, &objectClass, sizeof objectClass)
        .Add(CKA_KEY_TYPE, &kRsa, sizeof kRsa)
        .Add(CKA_MODIFIABLE, &kTrue, 1)
        .Add(CKA_TOKEN, &kTrue, 1)
        .Add(CKA_PRIVATE, &isPrivate, 1)
        .Add(CKA_LABEL, name, labelLength)
        .Add(CKA_QXALGID, &algorithm, 1)
        .Add(CKA_QXFID, &fileId, sizeof fileId);
    return half;
}

// The CONTAINER objects and the key pairs' certificates reflect the container records,
// which change beside them: they are made again on every pass.
bool IsMadeOnEveryPass(const IObject& object, std::uint16_t fileId) {
    const bool containerFile =
        (fileId >= FID_FIRST_CONTAINER_OBJECT && fileId <= FID_LAST_CONTAINER_OBJECT) ||
        (fileId >= FID_FIRST_PAIR_CERTIFICATE && fileId <= FID_LAST_PAIR_CERTIFICATE);
    if (!containerFile) return false;
    const CK_OBJECT_CLASS objectClass = ObjectClassOf(object);
    return objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE;
}

// One attribute as an object reads it back; empty when it has none.
std::vector<std::uint8_t> AttributeBytes(const IObject& object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (object.GetAttributeValue(&attribute, 1) != CKR_OK) return {};
    std::vector<std::uint8_t> bytes(attribute.ulValueLen);
    attribute.pValue = bytes.data();
    if (object.GetAttributeValue(&attribute, 1) != CKR_OK) return {};
    bytes.resize(attribute.ulValueLen);
    return bytes;
}

// An object made again stands for the same card content as the one listed before: a key
// the same modulus (its label is its container's name, which may change beside it), any
// other object the same label and value (a container's name, a certificate, a data
// object's items).
bool IsSameCardObject(const IObject& listed, const IObject& made) {
    const CK_OBJECT_CLASS objectClass = ObjectClassOf(listed);
    if (objectClass != ObjectClassOf(made)) return false;
    const bool key = objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_LABEL, CKA_VALUE, CKA_APPLICATION, CKA_OBJECT_ID, CKA_MODULUS}) {
        if (key && type == CKA_LABEL) continue;
        if (AttributeBytes(listed, type) != AttributeBytes(made, type)) return false;
    }
    return true;
}

CK_KEY_TYPE KeyTypeOfContainer(std::uint8_t type) {
    switch (type) {
        case CONTAINER_TYPE_SM2:
            return CKK_SM2;
        default:
            return CKK_RSA;
    }
}

}  // namespace

QXR CToken::_EnumTokenObject(bool checkListed) {
    QXLOG_DBG("    Enter CToken::_EnumTokenObject");
    for (IObject* object : m_retiredObjects) delete object;
    m_retiredObjects.clear();
    m_fileIds.clear();
    for (auto object = m_tokenObjects.begin(); object != m_tokenObjects.end();) {
        std::uint16_t fileId = 0;
        if (!ReadObjectFileId(**object, &fileId)) {
            ++object;
        } else if (checkListed || IsMadeOnEveryPass(**object, fileId)) {
            m_previousPass.push_back(*object);
            object = m_tokenObjects.erase(object);
        } else {
            m_fileIds.push_back(fileId);
            ++object;
        }
    }
    // A key without an application holds no objects yet.
    QXR status = m_dwInitialized ? _EnumDataObjects() : QXR_OK;
    if (status != QXR_OK) {
        // The files left unread say nothing of the objects listed before: those whose files
        // no object of the list stands for stay.
        for (IObject* before : std::list<IObject*>(m_previousPass)) {
            std::uint16_t fileId = 0;
            if (ReadObjectFileId(*before, &fileId) && !_IsFileIdListedNow(fileId))
                _KeepPreviousObject(fileId);
        }
    } else if (m_dwInitialized) {
        status = _EnumContainers();
    }
    m_retiredObjects.splice(m_retiredObjects.end(), m_previousPass);
    QXLOG_DBG("    Exit CToken::_EnumTokenObject");
    return status;
}

QXR CToken::_EnumDataObjects() {
    std::array<std::uint8_t, kDataObjectCount> directory{};
    std::uint32_t length = directory.size();
    QXR status =
        m_pDevice->ReadFile(FID_DATA_DIRECTORY, 0, directory.data(), &length, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) {
        QXLOG_ERR("Read the data-object directory failed. rv = 0x%08x", status);
        return status;
    }
    m_bPrivateDataUnread = false;
    for (std::uint32_t index = 0; index < kDataObjectCount; ++index) {
        const std::uint16_t fileId = DataObjectFileId(index);
        const bool listed = _IsFileIdListed(fileId);
        if (!directory[index]) {
            if (listed) _RemoveListedObjects(fileId);
            continue;
        }
        if (listed) continue;
        status = _ListDataObject(fileId);
        if (status != QXR_OK) return status;
    }
    return QXR_OK;
}

QXR CToken::_ListDataObject(std::uint16_t fileId) {
    DataObjectContent content;
    QXR status = ReadDataObjectFile(m_pDevice, fileId, &content);
    if (status == QXR_NO_MEMORY) return CKR_HOST_MEMORY;
    if (status == QXR_INVALID_DATA) {
        QXLOG_WRN("Data object 0x%04x: an item runs past the file. Skipped.", fileId);
        return QXR_OK;
    }
    // A private object's file opens to the user's PIN: it is read at login. One listed
    // before stays as it is.
    if (status == QXR_SW_SECURITY_NOT_SATISFIED) {
        m_bPrivateDataUnread = true;
        _KeepPreviousObject(fileId);
        return QXR_OK;
    }
    if (status != QXR_OK) {
        QXLOG_ERR("Read data object 0x%04x failed. rv = 0x%08x", fileId, status);
        return status;
    }
    if (content.label.size() > kMaxListedDataLabel ||
        content.application.size() > kMaxListedDataApplication ||
        content.objectId.size() > kMaxListedDataObjectId) {
        QXLOG_WRN("Data object 0x%04x: an item is longer than its field. Skipped.", fileId);
        return QXR_OK;
    }
    CCardTemplate data;
    data.Add(CKA_CLASS, &kDataClass, sizeof kDataClass)
        .Add(CKA_MODIFIABLE, &content.bModifiable, 1)
        .Add(CKA_TOKEN, &kTrue, 1)
        .Add(CKA_PRIVATE, &content.bPrivate, 1)
        .Add(CKA_LABEL, content.label)
        .Add(CKA_QXFID, &fileId, sizeof fileId)
        .Add(CKA_VALUE, content.value)
        .Add(CKA_APPLICATION, content.application)
        .Add(CKA_OBJECT_ID, content.objectId);
    _AddObjectFromCard(fileId, data.Data(), data.Count(), nullptr);
    SecureZeroMemory(content.value.data(), content.value.size());
    return QXR_OK;
}

QXR CToken::_EnumContainers() {
    std::array<ContainerInfoRecord, kContainerCount> records{};
    const QXR status = ReadContainerInfoFile(records.data(), 0, kContainerCount);
    // Unreadable records count as free: the objects of every container leave the list.
    if (status != QXR_OK) records.fill(ContainerInfoRecord{});
    for (std::uint32_t index = 0; index < kContainerCount; ++index)
        _EnumContainer(index, records[index]);
    return status;
}

void CToken::_EnumContainer(std::uint32_t index, ContainerInfoRecord& record) {
    const auto containerFileId = static_cast<std::uint16_t>(FID_FIRST_CONTAINER_OBJECT + index);
    const std::uint16_t rootFileId = RootCertificateFileId(index);
    if (record.status == CONTAINER_FREE) {
        // Every file of the container: the container object itself never stays listed.
        _RemoveListedObjects(containerFileId);
        _RemoveListedObjects(rootFileId);
        for (std::uint32_t pair = 0; pair < kKeyPairCount; ++pair) {
            _RemoveListedObjects(CertificateFileId(index, pair));
            _RemoveListedObjects(PublicKeyFileId(index, pair));
            _RemoveListedObjects(PrivateKeyFileId(index, pair));
        }
        return;
    }

    char name[kContainerNameSize + 1] = {};
    const CK_ULONG labelLength = ContainerNameToText(record.name, name) + 1;
    if (!_IsFileIdListed(containerFileId)) {
        CCardTemplate container;
        container.Add(CKA_CLASS, &kDataClass, sizeof kDataClass)
            .Add(CKA_MODIFIABLE, &kTrue, 1)
            .Add(CKA_TOKEN, &kTrue, 1)
            .Add(CKA_PRIVATE, &kTrue, 1)
            .Add(CKA_LABEL, kContainerLabel, sizeof kContainerLabel)
            .Add(CKA_QXFID, &containerFileId, sizeof containerFileId)
            .Add(CKA_VALUE, name, labelLength)
            .Add(CKA_APPLICATION, nullptr, 0)
            .Add(CKA_OBJECT_ID, nullptr, 0);
        _AddObjectFromCard(containerFileId, container.Data(), container.Count(), nullptr);
    }

    const CK_KEY_TYPE keyType = KeyTypeOfContainer(record.type);
    const bool rootListed = _IsFileIdListed(rootFileId);
    if (!record.rootCertificate && rootListed) {
        _RemoveListedObjects(rootFileId);
    } else if (record.rootCertificate == 1 && !rootListed) {
        const CCardTemplate root = CertificateTemplate(name, labelLength, rootFileId);
        _AddObjectFromCard(rootFileId, root.Data(), root.Count(), nullptr);
    }
    for (std::uint32_t pair = 0; pair < kKeyPairCount; ++pair)
        _EnumKeyPair(index, pair, record, keyType);
}

void CToken::_EnumKeyPair(std::uint32_t index, std::uint32_t pair, ContainerInfoRecord& record,
                          CK_KEY_TYPE keyType) {
    char name[kContainerNameSize + 1] = {};
    const CK_ULONG labelLength = ContainerNameToText(record.name, name) + 1;
    ContainerKeyBlock& block = record.keyBlocks[pair];

    const std::uint16_t certificateFileId = CertificateFileId(index, pair);
    if (record.certificate[pair] == 1 && record.status == CONTAINER_CERTIFIED) {
        const CCardTemplate certificate = CertificateTemplate(name, labelLength, certificateFileId);
        if (_AddObjectFromCard(certificateFileId, certificate.Data(), certificate.Count(), &block))
            QXLOG_DBG("\t\tAdd Certificate. bIndex:%d. keytype=0x%08x", static_cast<int>(index),
                      static_cast<unsigned>(keyType));
        else
            QXLOG_WRN(
                "\t\tAdd Certificate failed(Maybe invalid Certificate. bIndex:%d. "
                "keytype=0x%08x",
                static_cast<int>(index), static_cast<unsigned>(keyType));
    } else {
        _RemoveListedObjects(certificateFileId);
    }
    if (keyType != CKK_RSA) return;

    // A half leaves the list when its presence bit is clear and joins it once when set.
    const auto listHalf = [&](std::uint16_t fileId, std::uint8_t presenceBit,
                              const CCardTemplate& half) {
        if (!(record.presence[pair] & presenceBit))
            _RemoveListedObjects(fileId);
        else if (!_IsFileIdListed(fileId))
            _AddObjectFromCard(fileId, half.Data(), half.Count(), &block);
    };
    const std::uint8_t algorithm = record.algorithm[pair];
    const std::uint16_t publicFileId = PublicKeyFileId(index, pair);
    CCardTemplate publicKey =
        KeyHalfTemplate(kPublicKeyClass, kFalse, name, labelLength, algorithm, publicFileId);
    publicKey.Add(CKA_VERIFY, &block.verify, 1).Add(CKA_ENCRYPT, &block.encrypt, 1);
    listHalf(publicFileId, KEY_PRESENT_PUBLIC, publicKey);

    const std::uint16_t privateFileId = PrivateKeyFileId(index, pair);
    CCardTemplate privateKey =
        KeyHalfTemplate(kPrivateKeyClass, kTrue, name, labelLength, algorithm, privateFileId);
    privateKey.Add(CKA_SIGN, &block.sign, 1).Add(CKA_DECRYPT, &block.decrypt, 1);
    listHalf(privateFileId, KEY_PRESENT_PRIVATE, privateKey);
}

bool CToken::_AddObjectFromCard(std::uint16_t fileId, const CK_ATTRIBUTE* attributes,
                                CK_ULONG count, ContainerKeyBlock* keyBlock) {
    IObject* object = nullptr;
    CK_RV rv = IObject::CreateIObject(this, attributes, count, &object);
    if (rv == CKR_OK) rv = object->Create(attributes, count, keyBlock, TEMPLATE_FROM_TOKEN);
    if (rv == CKR_OK) {
        const auto listed = std::find_if(
            m_previousPass.begin(), m_previousPass.end(), [fileId, object](IObject* before) {
                std::uint16_t beforeFileId = 0;
                return ReadObjectFileId(*before, &beforeFileId) && beforeFileId == fileId &&
                       IsSameCardObject(*before, *object);
            });
        if (listed == m_previousPass.end()) {
            m_tokenObjects.push_back(object);
        } else {
            // A key shows its container's name as it is now.
            auto* kept = dynamic_cast<CStorage*>(*listed);
            const auto* made = dynamic_cast<const CStorage*>(object);
            if (kept && made) kept->TakeLabelOf(*made);
            delete object;
            m_tokenObjects.push_back(*listed);
            m_previousPass.erase(listed);
        }
        return true;
    }
    delete object;
    QXLOG_WRN("The object of card file 0x%04x could not be made. Skipped. rv = 0x%08x", fileId,
              static_cast<unsigned>(rv));
    return false;
}

bool CToken::_IsFileIdListed(std::uint16_t fileId) const {
    return std::find(m_fileIds.begin(), m_fileIds.end(), fileId) != m_fileIds.end();
}

bool CToken::_IsFileIdListedNow(std::uint16_t fileId) const {
    return std::any_of(m_tokenObjects.begin(), m_tokenObjects.end(), [fileId](IObject* object) {
        std::uint16_t listedFileId = 0;
        return ReadObjectFileId(*object, &listedFileId) && listedFileId == fileId;
    });
}

void CToken::_KeepPreviousObject(std::uint16_t fileId) {
    m_previousPass.remove_if([this, fileId](IObject* before) {
        std::uint16_t beforeFileId = 0;
        if (!ReadObjectFileId(*before, &beforeFileId) || beforeFileId != fileId) return false;
        m_tokenObjects.push_back(before);
        return true;
    });
}

void CToken::_ForgetPrivateDataObjects() {
    std::erase_if(m_tokenObjects, [this](IObject* object) {
        std::uint16_t fileId = 0;
        if (!ReadObjectFileId(*object, &fileId) || !IsDataObjectFileId(fileId)) return false;
        const std::vector<std::uint8_t> isPrivate = AttributeBytes(*object, CKA_PRIVATE);
        if (isPrivate.empty() || !isPrivate[0]) return false;
        delete object;
        m_bPrivateDataUnread = true;
        return true;
    });
}

void CToken::_RemoveListedObjects(std::uint16_t fileId) {
    if (!_IsFileIdListed(fileId)) return;
    RemoveObjectsByFID(fileId);
}
