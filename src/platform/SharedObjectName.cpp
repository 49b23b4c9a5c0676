/*
 * Builds the path of a named object: it strips the namespace prefix, picks a file-name prefix by
 * kind, escapes the test prefix and the name, checks the length and joins the result to the user's
 * object folder or, for memory shared through a device, the shared memory folder.
 */
#include "platform/SharedObjectName.h"

#include <climits>
#include <cstdio>
#include <string_view>

#include "platform/EnvironmentPath.h"
#include "platform/UserObjectFolder.h"

namespace {

// Room left in a file name for the suffix of the private name an object is made under.
constexpr std::size_t kCreationSuffixRoom = 32;

std::string_view WithoutNamespace(std::string_view name) {
    // Only one prefix is removed: "Global\Local\X" keeps "Local\X", whose backslash is then
    // escaped.
    for (std::string_view prefix : {"Global\\", "Local\\"}) {
        if (name.starts_with(prefix)) return name.substr(prefix.size());
    }
    return name;
}

bool KeptAsIs(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Every other byte becomes "%XX", so distinct names stay distinct.
void AppendEscaped(std::string_view text, std::string* out) {
    for (char c : text) {
        if (KeptAsIs(c)) {
            out->push_back(c);
        } else {
            char escaped[4];
            // For example a space becomes "%20" and "%" itself "%25"; four bytes hold the three
            // characters and the terminator.
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            out->append(escaped);
        }
    }
}

}  // namespace

QXR SharedObjectName(SharedObjectKind kind, const std::string& name, std::string* path) {
    std::string_view bare = WithoutNamespace(name);
    // A name that is only a prefix, such as "Global\", is empty once stripped.
    if (bare.empty()) return QXR_INVALID_PARAM;
    std::string folder;
    std::string fileName;
    switch (kind) {
        case SharedObjectKind::Mutex:
            fileName = "mutex.";
            break;
        case SharedObjectKind::Memory:
            fileName = "shm.";
            break;
        case SharedObjectKind::DeviceUsersMemory:
            folder = SharedMemoryFolder();
            fileName = "qxk40652.device.shm.";
            break;
    }
    if (const char* prefix = EnvironmentPath("QXK_NAME_PREFIX")) AppendEscaped(prefix, &fileName);
    AppendEscaped(bare, &fileName);
    // Keeps room for the "~pid~counter" suffix that creation adds under a private name.
    if (fileName.size() + kCreationSuffixRoom > NAME_MAX) return QXR_INVALID_PARAM;
    if (folder.empty()) {
        if (QXR status = UserObjectFolder(&folder)) return status;
    }
    *path = folder + "/" + fileName;
    return QXR_OK;
}
