#include "support/TestScope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Set to the home folder of the scope for the test process and everything it starts.
constexpr const char* kScopeVariable = "QXK_TEST_SCOPE";

fs::path g_home;
fs::path g_temporary;
std::string g_prefix;
pid_t g_owner = 0;  // forked children exit too, and leave the scope to the test process

}  // namespace

void RemoveSharedObjectsNamedWith(const std::string& prefix) {
    const std::string mark = "." + prefix;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             "/dev/shm", fs::directory_options::skip_permission_denied, error);
         !error && it != fs::end(it); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it.depth() == 0 && it->is_directory(error) && !name.starts_with("qxk40652."))
            it.disable_recursion_pending();
        else if (name.find(mark) != std::string::npos)
            fs::remove(it->path(), error);
    }
}

namespace {

// Registered at the start, so run after what the libraries loaded since register for the
// exit: a module that stops its threads there may still make shared objects.
void LeaveTestScope() {
    if (g_home.empty() || ::getpid() != g_owner) return;
    RemoveSharedObjectsNamedWith(g_prefix);
    std::error_code ignored;
    fs::remove_all(g_home, ignored);
    fs::remove_all(g_temporary, ignored);
}

// A new folder of the scope: the prefix and a random suffix.
fs::path MakeScopeFolder(const fs::path& parent, const char* prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

}  // namespace

void EnterTestScope() {
    if (std::getenv(kScopeVariable)) return;
    const fs::path parent = fs::temp_directory_path();
    g_home = MakeScopeFolder(parent, "qxk-home-");
    if (g_home.empty()) return;
    // What the libraries and Qt make in the temporary folder (the log folder, Qt's runtime
    // folder) stays in the scope too. Open to all like /tmp, for the other users the tests
    // run programs as.
    g_temporary = MakeScopeFolder(parent, "qxk-tmp-");
    if (!g_temporary.empty() && ::chmod(g_temporary.c_str(), 01777) == 0)
        ::setenv("TMPDIR", g_temporary.c_str(), 1);
    ::setenv(kScopeVariable, g_home.c_str(), 1);
    ::setenv("HOME", g_home.c_str(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        ::unsetenv(variable);
    // The folder's random suffix tells this process's objects from those of the other test
    // processes of the binary, which share its prefix and may run at the same time. Process
    // ids would not: in a private PID namespace the main thread of every test process has id
    // 1, and a process-shared recursive mutex knows its owner by thread id, so two of them on
    // one named mutex would each take it for their own.
    const char* prefix = std::getenv("QXK_NAME_PREFIX");
    g_prefix = std::string(prefix ? prefix : "") +
               g_home.filename().string().substr(sizeof "qxk-home-" - 1) + "_";
    ::setenv("QXK_NAME_PREFIX", g_prefix.c_str(), 1);
    g_owner = ::getpid();
    std::atexit(LeaveTestScope);
}
