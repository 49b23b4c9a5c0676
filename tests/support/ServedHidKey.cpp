/*
 * Serves a virtual key with `serve --hidraw` on a mount point inside a temporary folder, then
 * bind-mounts the served hidraw0 onto a node path. m_mountPoint is set while the server's mount
 * may exist, and m_nodePath while the bind is in place. m_unboundNodePath keeps the path between
 * Unbind and Rebind. Stop undoes everything in reverse order: the bind, then the server, then any
 * leftover mount.
 */
#include "support/ServedHidKey.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

bool ServedHidKey::Start(const std::string& program, const std::string& stateFile,
                         const std::string& nodePath, const std::vector<std::string>& options,
                         std::string* fault) {
    Stop();
    m_mountPoint = (m_folder.Path() / "mnt").string();
    std::error_code error;
    std::filesystem::create_directory(m_mountPoint, error);

    std::vector<std::string> words = {program, "serve", stateFile, "--hidraw", m_mountPoint};
    words.insert(words.end(), options.begin(), options.end());
    // Waiting for the serving line ensures hidraw0 exists before it is bound.
    if (!m_server.Start(words, true, fault)) {
        Stop();
        return false;
    }

    if (!_Bind(nodePath, fault)) {
        Stop();
        return false;
    }
    return true;
}

bool ServedHidKey::_Bind(const std::string& nodePath, std::string* fault) {
    // A bind mount needs an existing target, so an empty file is created when the node is missing.
    const int node = ::open(nodePath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (node >= 0) ::close(node);
    const std::string served = m_mountPoint + "/hidraw0";
    // errno comes from whichever of open or mount failed, and the node created above is removed.
    if (node < 0 || ::mount(served.c_str(), nodePath.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *fault = "bind " + nodePath + ": " + std::strerror(errno);
        ::unlink(nodePath.c_str());
        return false;
    }
    m_nodePath = nodePath;
    return true;
}

void ServedHidKey::Kill() { m_server.End(SIGKILL); }

void ServedHidKey::Unbind() {
    if (m_nodePath.empty()) return;
    // A plain unmount is tried first; if the node is still busy, it is detached lazily.
    if (::umount2(m_nodePath.c_str(), 0) != 0) ::umount2(m_nodePath.c_str(), MNT_DETACH);
    ::unlink(m_nodePath.c_str());
    // A moved-from string is only valid, not surely empty, hence the clear.
    m_unboundNodePath = std::move(m_nodePath);
    m_nodePath.clear();
}

bool ServedHidKey::Rebind(std::string* fault) {
    if (m_unboundNodePath.empty() || m_mountPoint.empty()) {
        *fault = "no unbound node of a running server";
        return false;
    }
    // The path is cleared before binding, so after a failed Rebind a second Rebind reports an
    // error instead of retrying.
    const std::string nodePath = std::move(m_unboundNodePath);
    m_unboundNodePath.clear();
    return _Bind(nodePath, fault);
}

// The bind mount holds the file system, so it goes first; the server then unmounts its
// folder by itself on SIGTERM. A server killed before leaves a dead mount to remove.
void ServedHidKey::Stop() {
    if (!m_nodePath.empty()) {
        if (::umount2(m_nodePath.c_str(), 0) != 0) ::umount2(m_nodePath.c_str(), MNT_DETACH);
        ::unlink(m_nodePath.c_str());
        m_nodePath.clear();
    }
    m_server.End(SIGTERM);
    if (!m_mountPoint.empty()) {
        ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        ::rmdir(m_mountPoint.c_str());
        m_mountPoint.clear();
    }
}
