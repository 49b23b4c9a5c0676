// Where a user's named objects live: one place for every process of the user, found from
// the user id alone, that no other user can take from it or make names in.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "platform/NamedObjects.h"
#include "platform/SharedObjectName.h"
#include "platform/UserObjectFolder.h"
#include "support/ChildReport.h"
#include "support/IsolatedUserObjects.h"
#include "support/TempFolder.h"

namespace {

// kSquatter is the user who plants things under the primary name or owns the folders that links
// lead to. kUser is the user whose folder is being looked for.
constexpr uid_t kUser = 4243;
constexpr uid_t kSquatter = 65534;

// What another user left under the name of the user's folder before the user's first process.
enum class Squat { None, OwnFolderOpenToOthers, OthersFolder, OthersLink, OthersFile };
// A home or a cache that is a link (an automounted home, a cache moved to another disk)
// leads to the folder named.
enum class Home { Closed, OpenToOthers, Absent, LinkToOwn, LinkToOthers };
enum class Cache { Absent, LinkToOwn, LinkToOthersOpen };
// The folder the user's processes are expected to end up with, or Refused when they must get
// QXR_ACCESS_DENIED.
enum class Place { SharedMemory, RootFallback, HomeFallback, Refused };

struct Case {
    const char* name;
    uid_t user;
    Squat squat;
    Home home;
    Cache cache;
    Place expected;
};

// For example, a folder another user planted, with a closed home owned by the user, moves the
// folder into the home's cache. A squat combined with a home open to all, no home, or a home or
// cache linked to another user's folder is refused. Root falls back to /run instead of to a home.
const Case kCases[] = {
    {"FreshUser", kUser, Squat::None, Home::Closed, Cache::Absent, Place::SharedMemory},
    {"OwnFolderOpenToOthers", kUser, Squat::OwnFolderOpenToOthers, Home::Closed, Cache::Absent,
     Place::SharedMemory},
    {"SquattedFolder", kUser, Squat::OthersFolder, Home::Closed, Cache::Absent,
     Place::HomeFallback},
    {"SquattedLink", kUser, Squat::OthersLink, Home::Closed, Cache::Absent, Place::HomeFallback},
    {"SquattedFile", kUser, Squat::OthersFile, Home::Closed, Cache::Absent, Place::HomeFallback},
    {"SquattedHomeOpenToOthers", kUser, Squat::OthersFolder, Home::OpenToOthers, Cache::Absent,
     Place::Refused},
    {"SquattedWithoutHome", kUser, Squat::OthersFolder, Home::Absent, Cache::Absent,
     Place::Refused},
    {"SquattedLinkedHome", kUser, Squat::OthersFolder, Home::LinkToOwn, Cache::Absent,
     Place::HomeFallback},
    {"SquattedHomeLinkedToOthers", kUser, Squat::OthersFolder, Home::LinkToOthers, Cache::Absent,
     Place::Refused},
    {"SquattedLinkedCache", kUser, Squat::OthersFolder, Home::Closed, Cache::LinkToOwn,
     Place::HomeFallback},
    {"SquattedCacheLinkedToOthers", kUser, Squat::OthersFolder, Home::Closed,
     Cache::LinkToOthersOpen, Place::Refused},
    {"Root", 0, Squat::None, Home::Closed, Cache::Absent, Place::SharedMemory},
    {"SquattedRoot", 0, Squat::OthersFolder, Home::Closed, Cache::Absent, Place::RootFallback},
};

// gtest prints a case by its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// What the user's processes found.
struct Found {
    QXR status;
    // A second process of the same user runs UserObjectFolder; its status is kept here, or
    // QXR_FAILED if that child gave no answer.
    QXR again;  // a second process's answer
    bool samePlace;
    // A fixed, NUL-terminated array, so Found holds its text inline rather than through a pointer.
    // snprintf cuts longer paths to 255 characters.
    char folder[256];
    uid_t owner;
    mode_t mode;
    bool mutexInside;
};

// For example, uid 4243 gives /dev/shm/qxk40652.4243.
std::string Primary(uid_t user) { return "/dev/shm/qxk40652." + std::to_string(user); }

// The boot id becomes part of the expected home fallback name, so that folder name belongs to the
// current boot.
std::string BootId() {
    std::string id;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), id);
    return id;
}

// mkdir's mode is reduced by the umask, so chmod afterwards sets the exact bits a case needs, such
// as 0777 for an open folder.
bool MakeOwned(const std::string& path, uid_t owner, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0 && ::chown(path.c_str(), owner, owner) == 0 &&
           ::chmod(path.c_str(), mode) == 0;
}

// The home at root/home, and its .cache, as the case has them; a link's folder lies beside.
bool MakeHome(const Case& c, const std::string& root) {
    const std::string home = root + "/home";
    const std::string elsewhere = root + "/elsewhere";
    bool made = true;
    switch (c.home) {
        case Home::Absent:
            return true;
        case Home::Closed:
        case Home::OpenToOthers:
            made = MakeOwned(home, c.user, c.home == Home::Closed ? 0755 : 0777);
            break;
        case Home::LinkToOwn:
        case Home::LinkToOthers:
            // The link's target belongs to the user in the LinkToOwn case and to kSquatter in the
            // LinkToOthers case.
            made = MakeOwned(elsewhere, c.home == Home::LinkToOwn ? c.user : kSquatter, 0755) &&
                   ::symlink(elsewhere.c_str(), home.c_str()) == 0;
            break;
    }
    // The cache is built only under a home that was made; an Absent home already returned above.
    if (!made || c.cache == Cache::Absent) return made;
    const std::string cache = home + "/.cache";
    const std::string cacheElsewhere = root + "/cache-elsewhere";
    const bool own = c.cache == Cache::LinkToOwn;
    // lchown makes the link itself the user's. In the LinkToOthersOpen case the folder it leads to
    // still belongs to kSquatter, with mode 0777.
    return MakeOwned(cacheElsewhere, own ? c.user : kSquatter, own ? 0700 : 0777) &&
           ::symlink(cacheElsewhere.c_str(), cache.c_str()) == 0 &&
           ::lchown(cache.c_str(), c.user, c.user) == 0;
}

bool Plant(Squat squat, uid_t user, const std::string& scratch) {
    const std::string name = Primary(user);
    switch (squat) {
        case Squat::None:
            return true;
        case Squat::OwnFolderOpenToOthers:
            return MakeOwned(name, user, 0755);
        case Squat::OthersFolder:
            return MakeOwned(name, kSquatter, 0777);
        case Squat::OthersLink:
            // A link at the primary name leading to a scratch folder; the link and the folder both
            // belong to kSquatter.
            return MakeOwned(scratch, kSquatter, 0777) &&
                   ::symlink(scratch.c_str(), name.c_str()) == 0 &&
                   ::lchown(name.c_str(), kSquatter, kSquatter) == 0;
        case Squat::OthersFile: {
            // O_EXCL makes this fail if anything already holds the name, so the file found there
            // is the one made here.
            const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            const bool made = fd >= 0 && ::fchown(fd, kSquatter, kSquatter) == 0;
            if (fd >= 0) ::close(fd);
            return made;
        }
    }
    // Reached only by a value outside the enum's listed members, which counts as a failed plant.
    return false;
}

Found Look() {
    Found found{};
    std::string folder;
    found.status = UserObjectFolder(&folder);
    std::snprintf(found.folder, sizeof found.folder, "%s", folder.c_str());
    struct stat status {};
    // lstat rather than stat, so a link at the folder's path is reported as a link and fails the
    // S_ISDIR check.
    if (found.status == QXR_OK && ::lstat(folder.c_str(), &status) == 0) {
        found.owner = status.st_uid;
        found.mode = status.st_mode;
    }
    std::unique_ptr<CNamedMutex> mutex;
    std::string path;
    // The mutex's path must start with the folder plus a slash. Without the slash, a path such as
    // /dev/shm/qxk40652.42430/probe would pass for the folder /dev/shm/qxk40652.4243.
    found.mutexInside = CNamedMutex::Create("probe", &mutex) == QXR_OK &&
                        SharedObjectName(SharedObjectKind::Mutex, "probe", &path) == QXR_OK &&
                        path.rfind(folder + "/", 0) == 0 && ::access(path.c_str(), F_OK) == 0;
    // A separate process of the same user must be given the same folder from its user id alone.
    const auto again = RunInChild<Found>([] {
        Found other{};
        std::string otherFolder;
        other.status = UserObjectFolder(&otherFolder);
        std::snprintf(other.folder, sizeof other.folder, "%s", otherFolder.c_str());
        return other;
    });
    found.again = again ? again->status : QXR_FAILED;
    found.samePlace = again && std::strcmp(again->folder, found.folder) == 0;
    return found;
}

class UserObjectFolderTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    }

    TempFolder m_folder;
};

}  // namespace

TEST_P(UserObjectFolderTest, EveryProcessOfTheUserFindsAPlaceNoOtherUserHolds) {
    const Case& c = GetParam();
    const std::string root = m_folder.Path().string();
    const std::string home = root + "/home";
    ASSERT_TRUE(MakeHome(c, root));
    // Mode 0755 lets processes running as the case's user pass through root to reach the home
    // under it.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    // All the work happens in a child because it gives up root for good and plants files under the
    // isolated names.
    const auto found = RunInChild<Found>([&] {
        Found failed{};
        failed.status = QXR_INVALID_PARAM;
        // Planting happens while still root, because it must chown to kSquatter. QXR_INVALID_PARAM
        // marks a failed setup, which no case expects.
        if (!IsolateUserObjects(root, {{c.user, home}}) ||
            !Plant(c.squat, c.user, root + "/squatter"))
            return failed;
        // setgroups and setgid come before setuid, because once the process has left root it can
        // no longer change its groups. The root cases skip this step.
        if (c.user != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(c.user) != 0 || ::setuid(c.user) != 0))
            return failed;
        return Look();
    });
    ASSERT_TRUE(found);
    // A refused user must get access denied, and the probe mutex must not have been made in any
    // folder.
    if (c.expected == Place::Refused) {
        EXPECT_EQ(found->status, QXR_ACCESS_DENIED);
        EXPECT_FALSE(found->mutexInside);
        return;
    }
    ASSERT_EQ(found->status, QXR_OK);
    // The expected folder follows the place: the primary /dev/shm name, /run/qxk40652 for root, or
    // the home's .cache folder named with the boot id.
    const std::string expected = c.expected == Place::SharedMemory ? Primary(c.user)
                                 : c.expected == Place::RootFallback
                                     ? std::string("/run/qxk40652")
                                     : home + "/.cache/qxk40652-objects-" + BootId();
    EXPECT_EQ(found->folder, expected);
    EXPECT_EQ(found->owner, c.user);
    EXPECT_TRUE(S_ISDIR(found->mode));
    // Exactly 0700 whatever was found first. For example, the OwnFolderOpenToOthers case planted
    // 0755 and must still end at 0700.
    EXPECT_EQ(found->mode & 07777, 0700u);
    EXPECT_TRUE(found->mutexInside);
    EXPECT_EQ(found->again, QXR_OK);
    EXPECT_TRUE(found->samePlace);
}

INSTANTIATE_TEST_SUITE_P(Places, UserObjectFolderTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });
