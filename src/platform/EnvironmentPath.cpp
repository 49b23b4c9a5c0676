/*
 * Resolves the environment's folders, each falling back when its variable is unset or empty.
 * secure_getenv answers null in a process with raised rights, which then takes its home from the
 * user database.
 */
#include "platform/EnvironmentPath.h"

#include <cstdlib>

#include "platform/UserHome.h"

const char* EnvironmentPath(const char* name) {
    const char* value = ::secure_getenv(name);
    return value && *value ? value : nullptr;
}

std::string HomeFolder() {
    if (const char* home = EnvironmentPath("HOME")) return home;
    std::string home;
    return UserHomeFolder(&home) == QXR_OK ? home : std::string();
}

std::string UserBaseFolder(const char* variable, const char* inHome) {
    if (const char* folder = EnvironmentPath(variable)) return folder;
    const std::string home = HomeFolder();
    // With no home at all the result is empty, never a bare relative inHome.
    return home.empty() ? home : home + "/" + inHome;
}

std::string TemporaryFolder() {
    const char* folder = EnvironmentPath("TMPDIR");
    return folder && *folder == '/' ? folder : "/tmp";
}
