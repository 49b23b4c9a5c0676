/*
 * Runs `serve --sd` on a folder through ServingProgram, waiting for its serving line. Stop, which
 * Start also calls first, ends the server and lazily detaches whatever mount remains on the
 * folder.
 */
#include "support/ServedSdKey.h"

#include <sys/mount.h>

#include <filesystem>

bool ServedSdKey::Start(const std::string& program, const std::string& stateFile,
                        const std::string& folder, std::string* fault) {
    Stop();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    m_folder = folder;
    if (m_server.Start({program, "serve", stateFile, "--sd", folder}, true, fault)) return true;
    Stop();
    return false;
}

void ServedSdKey::Kill() { m_server.End(SIGKILL); }

void ServedSdKey::Stop() {
    m_server.End(SIGTERM);
    if (!m_folder.empty()) ::umount2(m_folder.c_str(), MNT_DETACH);
    m_folder.clear();
}
