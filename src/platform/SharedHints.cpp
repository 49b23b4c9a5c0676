#include "platform/SharedHints.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/SharedObjectName.h"

namespace {

constexpr std::uint32_t kAttachWaitMs = 1000;
constexpr mode_t kOthersRW = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

}  // namespace

// The kernel keeps the attribute only for a list that the mode bits cannot say.
bool HasExtendedAccessList(const std::string& nodePath) {
    return ::getxattr(nodePath.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

QXR CSharedHints::Open(const std::string& name, std::size_t size, const std::string& nodePath,
                       const void* fresh, std::unique_ptr<CSharedHints>* hints) {
    if (!hints || size == 0 || !fresh) return QXR_INVALID_PARAM;
    hints->reset();
    auto made = std::make_unique<CSharedHints>();
    struct stat node {};
    const bool nodeSeen = ::stat(nodePath.c_str(), &node) == 0;
    const bool sharedByMode =
        nodeSeen && (node.st_mode & kOthersRW) != 0 && !HasExtendedAccessList(nodePath);
    std::string posixName;
    const SharedObjectKind kind =
        sharedByMode ? SharedObjectKind::DeviceUsersMemory : SharedObjectKind::Memory;
    if (QXR status = SharedObjectName(kind, name, &posixName)) return status;
    if (sharedByMode) made->m_file.ShareWithUsersOf(node);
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
    // A node only root may open, without an access list, is root's alone; a path that names
    // no node no other user opens.
    const bool rootsAlone = nodeSeen && (node.st_mode & kOthersRW) == 0 && node.st_uid == 0 &&
                            ::geteuid() == 0 && !HasExtendedAccessList(nodePath);
    made->m_bReachesEveryUser = sharedByMode || rootsAlone || !nodeSeen;
    *hints = std::move(made);
    return QXR_OK;
}

void CSharedHints::Remove(const std::string& name) {
    for (SharedObjectKind kind : {SharedObjectKind::Memory, SharedObjectKind::DeviceUsersMemory}) {
        std::string posixName;
        if (SharedObjectName(kind, name, &posixName) == QXR_OK)
            CSharedObjectFile::Remove(posixName);
    }
}
