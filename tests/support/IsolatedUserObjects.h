// For a child of a test that runs as root: a mount namespace of its own with a fresh
// /dev/shm, /run and /tmp (which still holds the test's folder and the test program's, the
// build folder, where those lie in /tmp), and a user database that gives the listed users
// their homes, so that what the child and its children make, squat or look up there is seen
// nowhere else.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// The folders directly in /tmp that hold the test's folder or the running test program.
inline std::vector<std::string> TmpFoldersToKeep(const std::string& testFolder) {
    std::vector<std::string> kept;
    std::error_code error;
    for (const std::filesystem::path& path :
         {std::filesystem::path(testFolder).lexically_normal(),
          std::filesystem::read_symlink("/proc/self/exe", error)}) {
        if (path.string().rfind("/tmp/", 0) != 0) continue;
        const std::string top = "/tmp/" + std::next(path.begin(), 2)->string();
        if (std::find(kept.begin(), kept.end(), top) == kept.end()) kept.push_back(top);
    }
    return kept;
}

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
    const std::vector<std::string> kept = TmpFoldersToKeep(testFolder);
    // Each kept folder waits under /run while /tmp is replaced.
    const auto keptPlace = [](std::size_t index) { return "/run/kept" + std::to_string(index); };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (::mkdir(keptPlace(i).c_str(), 0700) != 0 ||
            ::mount(kept[i].c_str(), keptPlace(i).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return false;
    }
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (::mkdir(kept[i].c_str(), 0700) != 0 ||
            ::mount(keptPlace(i).c_str(), kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
                0 ||
            ::umount2(keptPlace(i).c_str(), MNT_DETACH) != 0 || ::rmdir(keptPlace(i).c_str()) != 0)
            return false;
    }
    return ::mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}
