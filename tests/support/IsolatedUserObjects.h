// For a child of a test that runs as root: a mount namespace of its own with a fresh
// /dev/shm, /run and /tmp (which still holds the test's folder when that lies in /tmp), and a
// user database that gives the listed users their homes, so that what the child and its
// children make, squat or look up there is seen nowhere else.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// The user database is written into testFolder.
inline bool IsolateUserObjects(const std::string& testFolder,
                               const std::vector<std::pair<uid_t, std::string>>& homes) {
    const std::string passwdFile = testFolder + "/passwd";
    {
        std::ofstream passwd(passwdFile);
        for (const auto& [uid, home] : homes)
            passwd << "u" << uid << ":x:" << uid << ':' << uid << "::" << home << ":/bin/sh\n";
        if (!passwd) return false;
    }
    const std::filesystem::path folder = std::filesystem::path(testFolder).lexically_normal();
    const bool inTmp = folder.string().rfind("/tmp/", 0) == 0;
    const std::string top = inTmp ? "/tmp/" + std::next(folder.begin(), 2)->string() : "";
    constexpr const char* kKept = "/run/kept";
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
           ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
           (!inTmp || (::mkdir(kKept, 0700) == 0 &&
                       ::mount(top.c_str(), kKept, nullptr, MS_BIND | MS_REC, nullptr) == 0)) &&
           ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
           (!inTmp || (::mkdir(top.c_str(), 0700) == 0 &&
                       ::mount(kKept, top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                       ::umount2(kKept, MNT_DETACH) == 0 && ::rmdir(kKept) == 0)) &&
           ::mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}
