// The mount-table watch in the test's own mount namespace: memory file systems mounted,
// remounted and unmounted in a folder whose name the table escapes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/monitor/DeviceEventSource.h"
#include "support/TempFolder.h"

namespace {

// The notices of the change the table has been marked with.
std::vector<std::uint32_t> NoticesOfChange(IDeviceEventSource* watch) {
    pollfd ready{watch->Fd(), watch->Events(), 0};
    EXPECT_EQ(::poll(&ready, 1, 10000), 1);
    std::vector<std::uint32_t> notices;
    watch->Collect(&notices);
    return notices;
}

TEST(MountTableWatch, AMountAndAnUnmountAreAnArrivalAndARemovalAndARemountIsNone) {
    TempFolder folder;
    const std::string drive = (folder.Path() / "my key\tdrive").string();
    std::filesystem::create_directories(drive);
    std::unique_ptr<IDeviceEventSource> watch = WatchMountTable();
    ASSERT_NE(watch, nullptr);

    ASSERT_EQ(::mount("my medium", drive.c_str(), "tmpfs", 0, "size=1m"), 0);
    EXPECT_EQ(NoticesOfChange(watch.get()), std::vector<std::uint32_t>{DBT_DEVICEARRIVAL});
    ASSERT_EQ(::mount("my medium", drive.c_str(), "tmpfs", MS_REMOUNT, "size=2m"), 0);
    EXPECT_EQ(NoticesOfChange(watch.get()), std::vector<std::uint32_t>{});
    ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(NoticesOfChange(watch.get()), std::vector<std::uint32_t>{DBT_DEVICEREMOVECOMPLETE});
}

}  // namespace
