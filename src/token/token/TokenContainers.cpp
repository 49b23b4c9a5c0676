// The token's containers; the callers hold the token manager's lock around every use.
#include <algorithm>

#include "token/container/IContainer.h"
#include "token/token/CardToken.h"

QXR CToken::EnumContainer(char (*names)[kContainerNameSize], std::uint32_t* count,
                          std::uint32_t typeMask) {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    return IContainer::EnumIContainer(this, names, count, typeMask);
}

QXR CToken::CreateContainer(const char* name, std::uint32_t cspFlags, IContainer** container) {
    // The out pointer is cleared first, so any failure, a removed key included, leaves the caller
    // a null container.
    if (container) *container = nullptr;
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    const QXR status = IContainer::CreateIContainer(this, name, cspFlags, container);
    // Only containers made successfully enter m_containers, and CloseContainer releases only the
    // ones it finds there.
    if (status == QXR_OK) m_containers.push_back(*container);
    return status;
}

QXR CToken::OpenContainer(const char* name, std::uint32_t cspFlags, IContainer** container) {
    if (container) *container = nullptr;
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    const QXR status = IContainer::OpenIContainer(this, name, cspFlags, container);
    if (status == QXR_OK) m_containers.push_back(*container);
    return status;
}

// A container is given back even from a removed key: it holds a reference to the token.
QXR CToken::CloseContainer(IContainer* container) {
    // A container not in the list is neither erased nor released. The removal state is looked at
    // only after the release, so a removed key still frees its containers but answers
    // QXR_DEVICE_REMOVED.
    const auto it = std::find(m_containers.begin(), m_containers.end(), container);
    if (it != m_containers.end()) {
        m_containers.erase(it);
        container->Release();
    }
    return m_dwRemoved ? QXR_DEVICE_REMOVED : QXR_OK;
}

QXR CToken::DeleteContainer(const char* name) {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    const QXR status = IContainer::DeleteIContainer(this, name, 1);
    // Runs whatever DeleteIContainer answered, failure included, and the deletion's status is
    // still the one returned.
    NotifyObjectChanged();
    return status;
}

QXR CToken::DeleteUncertifiedContainers() {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    return IContainer::DeleteUncertifiedIContainers(this);
}

QXR CToken::FindContainer(const char* name) {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    // No out pointer is passed, so only the status of the search is answered.
    return IContainer::FindIContainer(this, name, nullptr);
}
