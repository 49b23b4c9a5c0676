#include "device/transports/KnownHidNodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "device/NodeIdentity.h"
#include "platform/InProcessLock.h"

namespace {

struct KnownHidNode {
    std::string path;
    NodeIdentity node;
    HidIdentity identity;
};
using KnownHidNodeList = std::vector<KnownHidNode>;

// A folder holds few hidraw nodes; beyond this many the oldest is asked again.
constexpr std::size_t kKnownHidNodesMax = 64;

// Plain values: a monitor thread still listing the keys while the process exits finds them
// after the statics with destructors are gone.
CInProcessMutex g_knownLock;
KnownHidNodeList* g_pKnown = nullptr;  // under g_knownLock, oldest first

// The node at path, once it opens: a device gone leaves a node that no longer opens (or
// none), whatever was known of it.
int OpenedNode(const char* path, NodeIdentity* node) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    *node = NodeIdentityOf(path);
    return node->inode != 0 ? 0 : ENOENT;
}

bool RecallHidNode(const std::string& path, const NodeIdentity& node, HidIdentity* identity) {
    std::lock_guard lock(g_knownLock);
    if (!g_pKnown) return false;
    const auto found = std::find_if(g_pKnown->begin(), g_pKnown->end(), [&](const auto& known) {
        return known.path == path && known.node == node;
    });
    if (found == g_pKnown->end()) return false;
    *identity = found->identity;
    return true;
}

void KeepHidNode(const std::string& path, const NodeIdentity& node, const HidIdentity& identity) {
    std::lock_guard lock(g_knownLock);
    if (!g_pKnown) g_pKnown = new KnownHidNodeList();
    std::erase_if(*g_pKnown, [&path](const KnownHidNode& known) { return known.path == path; });
    if (g_pKnown->size() >= kKnownHidNodesMax) g_pKnown->erase(g_pKnown->begin());
    g_pKnown->push_back({path, node, identity});
}

}  // namespace

int ReadKnownHidIdentity(const char* path, HidIdentity* identity) {
    NodeIdentity node;
    if (const int error = OpenedNode(path, &node)) return error;
    if (RecallHidNode(path, node, identity)) return 0;
    if (const int error = CHidrawPort::ReadIdentity(path, identity)) return error;
    KeepHidNode(path, node, *identity);
    return 0;
}

void ForgetKnownHidNodes() {
    std::lock_guard lock(g_knownLock);
    delete g_pKnown;
    g_pKnown = nullptr;
}
