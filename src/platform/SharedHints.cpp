#include "platform/SharedHints.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/SharedObjectName.h"

namespace {

constexpr std::uint32_t kAttachWaitMs = 1000;
constexpr std::size_t kFingerprintDigits = 16;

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
    // Published written, so that no process that opens the hints before their maker attaches
    // reads them blank. An object cut short is taken all the same: the next write makes it
    // whole.
    const auto written = [&](void* view) {
        std::memcpy(view, fresh, size);
        return true;
    };
    QXR status = QXR_FILE_NOT_EXIST;
    for (int round = 0; round < 4 && status != QXR_OK; ++round) {
        status = made->m_file.Open(posixName, 0);
        if (status == QXR_FILE_NOT_EXIST) status = made->m_file.Create(posixName, size, written);
        if (status != QXR_OK && status != QXR_FILE_EXISTS && status != QXR_FILE_NOT_EXIST)
            return status;
    }
    if (status != QXR_OK) return status;
    made->m_posixName = posixName;
    made->m_bOthersWrite = users && !users->LetsWriteOnly(::geteuid());
    // Unattached, the hints may start afresh under this process: only a hint is lost.
    made->m_file.Attach([&] { made->Write(fresh, size); }, kAttachWaitMs);
    *hints = std::move(made);
    return QXR_OK;
}

// Every object of name, for whichever users its node had: a fingerprint of 16 hex digits
// follows the name of one shared with a node's users.
void CSharedHints::Remove(const std::string& name) {
    std::string posixName;
    if (SharedObjectName(SharedObjectKind::Memory, name, &posixName) == QXR_OK)
        CSharedObjectFile::Remove(posixName);
    if (SharedObjectName(SharedObjectKind::DeviceUsersMemory, name, &posixName) != QXR_OK) return;
    const std::filesystem::path shared(posixName);
    const std::string prefix = shared.filename().string() + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(shared.parent_path(), error)) {
        const std::string file = entry.path().filename().string();
        if (file.size() == prefix.size() + kFingerprintDigits && file.starts_with(prefix) &&
            file.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
            CSharedObjectFile::Remove(entry.path().string());
    }
}
