// Entering and leaving the private namespace of a test binary (see PrivateNamespace.h).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/PrivateNamespace.h"

namespace fs = std::filesystem;

namespace {

// Set for the re-executed binary; "ready" once its private /dev stands.
constexpr const char* kNamespaceVariable = "QXK_PRIVATE_NAMESPACE";

const char* g_unavailable = "not running in a private namespace";

bool CanUseFuse() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Containers may refuse new namespaces even to root; ask in a child before re-executing.
bool CanUnshare() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWPID) == 0 ? 0 : 1);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OnlyListsTests(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    return false;
}

void ReexecuteInNamespace(int argc, char** argv) {
    std::error_code error;
    const std::string self = fs::read_symlink("/proc/self/exe", error).string();
    if (error) return;
    std::vector<char*> arguments;
    for (const char* word : {"unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                             "--kill-child", "--mount-proc"})
        arguments.push_back(const_cast<char*>(word));
    arguments.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::setenv(kNamespaceVariable, "entering", 1);
    ::execvp("unshare", arguments.data());
    // No unshare: the tests that need it skip.
    ::unsetenv(kNamespaceVariable);
}

// Puts what the original /dev holds into a tmpfs mounted over /dev, each entry bound to
// the original (so /dev/shm, /dev/null and /dev/fuse stay shared), leaving new nodes
// private.
bool MountPrivateDev() {
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "qxk-dev-XXXXXX").string();
    if (error || !::mkdtemp(pattern.data())) return false;
    const fs::path original = pattern;
    bool bDone = ::mount("/dev", original.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                 ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") == 0;
    for (auto it = fs::directory_iterator(original, error); bDone && !error && it != fs::end(it);
         it.increment(error)) {
        const fs::path target = fs::path("/dev") / it->path().filename();
        if (it->is_symlink(error)) {
            fs::create_symlink(fs::read_symlink(it->path(), error), target, error);
            continue;
        }
        if (it->is_directory(error)) {
            fs::create_directory(target, error);
        } else {
            const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
        // Entries that cannot be bound (a node that just went away) are left out.
        if (::mount(it->path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fs::remove(target, error);
    }
    ::umount2(original.c_str(), MNT_DETACH);
    ::rmdir(original.c_str());
    return bDone && !error;
}

}  // namespace

const char* PrivateNamespaceUnavailable() { return g_unavailable; }

void EnterPrivateNamespace(int argc, char** argv) {
    const char* state = std::getenv(kNamespaceVariable);
    if (!state && ::geteuid() == 0 && !OnlyListsTests(argc, argv) && CanUseFuse() && CanUnshare())
        ReexecuteInNamespace(argc, argv);

    if (::geteuid() != 0) {
        g_unavailable = "needs root";
    } else if (!CanUseFuse()) {
        g_unavailable = "needs a usable /dev/fuse";
    } else if (state && std::strcmp(state, "entering") == 0 && ::getpid() == 1) {
        g_unavailable = MountPrivateDev() ? nullptr : "cannot mount a private /dev";
        if (!g_unavailable) ::setenv(kNamespaceVariable, "ready", 1);
    }
}
