// Data objects that stand for key containers: the container named by the value is created
// with the object and deleted with it.
#include <cstring>
#include <string>

#include "platform/Log.h"
#include "token/container/ContainerLayout.h"
#include "token/container/IContainer.h"
#include "token/objects/CertificateFiles.h"
#include "token/objects/Data.h"

namespace {

// The container name of a value: up to its first zero byte, as the token lists it.
bool ContainerNameOf(const std::optional<CChosenByteVector>& value, std::string* name) {
    if (!value || value->empty()) return false;
    const auto* bytes = reinterpret_cast<const char*>(value->data());
    *name = std::string(bytes, ::strnlen(bytes, value->size()));
    return !name->empty() && name->size() <= kContainerNameSize;
}

}  // namespace

CK_RV CData::_CreateContainer(const DataValues& values, std::uint16_t* fileId) {
    std::string name;
    if (!values.value) return CKR_TEMPLATE_INCOMPLETE;
    if (!ContainerNameOf(values.value, &name)) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::uint32_t index = 0;
    QXR status = IContainer::CreateIContainer(m_pIToken, name.c_str(), &index);
    if (status != QXR_OK) {
        QXLOG_ERR("Create container %s for a data object failed. rv = 0x%08x", name.c_str(),
                  status);
        return status;
    }
    // Marked in use as a key generation marks it, so that it is listed.
    ContainerInfoRecord record{};
    status = m_pIToken->ReadContainerInfoFile(&record, index, 1);
    if (status == QXR_OK) {
        record.status = CONTAINER_IN_USE;
        record.type = CONTAINER_TYPE_RSA;
        status = m_pIToken->WriteContainerInfoFile(&record, index, 1);
    }
    if (status != QXR_OK) {
        QXLOG_ERR("Mark container %s in use failed. rv = 0x%08x", name.c_str(), status);
        return status;
    }
    *fileId = static_cast<std::uint16_t>(index + 1);
    return CKR_OK;
}

CK_RV CData::_DeleteContainer() {
    const std::uint32_t index = m_wObjectFID - 1u;
    ContainerInfoRecord record{};
    QXR status = m_pIToken->ReadContainerInfoFile(&record, index, 1);
    if (status != QXR_OK) return status;
    // The record no longer holds the container this object stood for: nothing to delete.
    std::string name;
    if (record.status == CONTAINER_FREE || !ContainerNameOf(m_value, &name) ||
        RecordName(record) != name)
        return CKR_OK;
    status = IContainer::DeleteIContainer(m_pIToken, name.c_str(), 1);
    if (status != QXR_OK)
        QXLOG_ERR("Delete container %s of a data object failed. rv = 0x%08x", name.c_str(), status);
    return status;
}
