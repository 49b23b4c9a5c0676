// A second user on a test's key: nobody (or another uid a test names), with a log, registry
// and home of its own in the test's folder, for the forked children that become that user.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class OtherUser {
public:
    static constexpr uid_t kUid = 65534;

    explicit OtherUser(uid_t uid = kUid) : m_uid(uid) {}

    // Makes the user's folders under testFolder and lets the user pass through it.
    bool MakeFolders(const std::string& testFolder) {
        m_folder = testFolder + "/other" + (m_uid == kUid ? "" : std::to_string(m_uid));
        std::error_code error;
        for (const char* sub : {"/tmp", "/registry"})
            std::filesystem::create_directories(m_folder + sub, error);
        for (const char* sub : {"", "/tmp", "/registry"})
            if (::chown((m_folder + sub).c_str(), m_uid, m_uid) != 0) return false;
        std::filesystem::permissions(testFolder, std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add, error);
        return !error;
    }

    // In a child: becomes the user, with the user's own surroundings.
    bool Become() const {
        if (::setgroups(0, nullptr) != 0 || ::setgid(m_uid) != 0 || ::setuid(m_uid) != 0)
            return false;
        ::setenv("TMPDIR", (m_folder + "/tmp").c_str(), 1);
        ::setenv("QXK_REGISTRY_ROOT", (m_folder + "/registry").c_str(), 1);
        ::setenv("HOME", m_folder.c_str(), 1);
        return true;
    }

    const std::string& Folder() const { return m_folder; }

private:
    uid_t m_uid;
    std::string m_folder;
};
