#include "platform/SharedHints.h"

#include <cstdio>

#include "platform/SharedObjectName.h"

namespace {

constexpr std::uint32_t kAttachWaitMs = 1000;

}  // namespace

QXR CSharedHints::PosixName(const std::string& name, const std::string& nodePath,
                            std::optional<CNodeUsers>* users, std::string* posixName) {
    *users = CNodeUsers::OfPath(nodePath);
    if (!*users) return SharedObjectName(SharedObjectKind::Memory, name, posixName);
    char fingerprint[24];
    std::snprintf(fingerprint, sizeof fingerprint, ".%016llx",
                  static_cast<unsigned long long>((*users)->Fingerprint()));
    return SharedObjectName(SharedObjectKind::DeviceUsersMemory, name + fingerprint, posixName);
}

QXR CSharedHints::Open(const std::string& name, std::size_t size, const std::string& nodePath,
                       const void* fresh, std::unique_ptr<CSharedHints>* hints) {
    if (!hints || size == 0 || !fresh) return QXR_INVALID_PARAM;
    hints->reset();
    auto made = std::make_unique<CSharedHints>();
    std::optional<CNodeUsers> users;
    std::string posixName;
    if (QXR status = PosixName(name, nodePath, &users, &posixName)) return status;
    if (users) made->m_file.ShareWithUsersOf(*users);
    // An object cut short is taken all the same: the next write makes it whole.
    QXR status = QXR_FILE_NOT_EXIST;
    for (int round = 0; round < 4 && status != QXR_OK; ++round) {
        status = made->m_file.Open(posixName, 0);
        if (status == QXR_FILE_NOT_EXIST) status = made->m_file.Create(posixName, size, nullptr);
        if (status != QXR_OK && status != QXR_FILE_EXISTS && status != QXR_FILE_NOT_EXIST)
            return status;
    }
    if (status != QXR_OK) return status;
    made->m_posixName = posixName;
    // Unattached, the hints may start afresh under this process: only a hint is lost.
    made->m_file.Attach([&] { made->Write(fresh, size); }, kAttachWaitMs);
    *hints = std::move(made);
    return QXR_OK;
}

void CSharedHints::Remove(const std::string& name, const std::string& nodePath) {
    std::optional<CNodeUsers> users;
    std::string posixName;
    if (PosixName(name, nodePath, &users, &posixName) == QXR_OK)
        CSharedObjectFile::Remove(posixName);
}
