/*
 * Checks the SD drive probe against a mount table and a sysfs tree built in a temporary folder.
 * SetUp lays out three disks and points the sources at them. Each test then makes mount points
 * with Drive, writes the table with WriteMounts, and reads the result through EnumSDDrives. That
 * result is a run of zero-terminated texts closed by an empty one. Probe makes the two calls the
 * function expects: one with no buffer to learn the length, then one with a buffer of exactly that
 * size.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "VirtualSdFile.h"
#include "device/transports/SdEnumeration.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// A mount table and a sysfs of the test's making: a removable USB disk with a key on its
// partition, a fixed disk, a removable disk without key, and a folder of served keys.
class SdProbe : public testing::Test {
protected:
    void SetUp() override {
        // sdz is removable with partition sdz1, sda is fixed, and sdy is removable with no
        // partition, so its whole disk is what gets mounted.
        AddDisk("usb1/sdz", true, "sdz1");
        AddDisk("pci0/sda", false, "sda1");
        AddDisk("usb2/sdy", true, "");
        m_sources.mountTable = (m_root / "mounts").string();
        m_sources.sysfsRoot = (m_root / "sys").string();
        m_sources.driveFolder = (m_root / "vkeys").string();
    }

    // A disk in sysfs, with a partition unless partition is empty, listed in class/block.
    void AddDisk(const std::string& path, bool bRemovable, const std::string& partition) {
        const fs::path disk = m_root / "sys/devices" / path;
        fs::create_directories(disk);
        // The removable flag is written on the disk folder only; a partition entry gets a
        // partition file instead.
        std::ofstream(disk / "removable") << (bRemovable ? "1\n" : "0\n");
        fs::create_directories(m_root / "sys/class/block");
        fs::path entry = disk;
        if (!partition.empty()) {
            entry = disk / partition;
            fs::create_directories(entry);
            std::ofstream(entry / "partition") << "1\n";
        }
        // The class/block link takes the partition's name when there is one, so sdz1 points into
        // usb1/sdz/sdz1 while sdy points at the disk folder itself.
        fs::create_symlink(entry, m_root / "sys/class/block" / entry.filename());
    }

    // A mount point, with a key's placeholder file when bKey.
    std::string Drive(const std::string& name, bool bKey) {
        const fs::path folder = m_root / name;
        fs::create_directories(folder);
        if (bKey) m_key.WritePlaceholder(folder);
        return folder.string();
    }

    void WriteMounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
        std::ofstream table(m_sources.mountTable);
        for (const auto& [source, point] : mounts) {
            std::string escaped;
            // Spaces become \040 as in the kernel's mount tables, so a mount point with a space
            // stays one field of its line.
            for (char c : point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
            table << source << ' ' << escaped << " vfat rw,relatime 0 0\n";
        }
    }

    std::vector<std::string> Probe() {
        std::uint32_t length = 0;
        std::uint32_t count = 0;
        EXPECT_EQ(EnumSDDrives(m_sources, nullptr, &length, nullptr), QXR_OK);
        // The buffer starts as 'x' so the checks below see only what the call itself wrote.
        std::string list(length, 'x');
        EXPECT_EQ(EnumSDDrives(m_sources, list.data(), &length, &count), QXR_OK);
        EXPECT_EQ(length, list.size());
        EXPECT_TRUE(list.ends_with('\0'));
        std::vector<std::string> drives;
        // Walks the list text by text, each step jumping past the next zero, and stops at the
        // empty text that closes it.
        for (std::size_t at = 0; at < list.size() && list[at]; at = list.find('\0', at) + 1)
            drives.emplace_back(list.c_str() + at);
        EXPECT_EQ(drives.size(), count);
        return drives;
    }

    TempFolder m_folder;
    fs::path m_root = m_folder.Path();
    SdMedium m_key;
    SdDriveSources m_sources;
};

TEST_F(SdProbe, ListsTheRemovableMediaAndServedDrivesThatHoldAKey) {
    const std::string key = Drive("media/key", true);
    const std::string spaced = Drive("media/my key", true);
    const std::string fixed = Drive("media/fixed", true);
    const std::string noKey = Drive("media/nokey", false);
    const std::string whole = Drive("media/whole", true);
    const std::string served = Drive("vkeys/a", true);
    const std::string node = (m_root / "vkeys/hidraw0").string();
    std::ofstream(node) << "";
    WriteMounts({{"/dev/sda1", fixed},
                 {"/dev/sdz1", key},
                 {"/dev/sdy", noKey},
                 {"vkey", served},
                 {"vkey", node},
                 {"/dev/sdz1", spaced},
                 {"/dev/sdz1", key},
                 {"/dev/sdy", whole},
                 {"tmpfs", (m_root / "media").string()}});
    // The order follows the table's lines. fixed sits on the non-removable sda1, nokey holds no
    // placeholder, hidraw0 is a plain file, the repeated sdz1 line for key is dropped, and the
    // tmpfs line at media is no drive. whole is kept although it sits on an unpartitioned disk.
    EXPECT_EQ(Probe(), (std::vector<std::string>{key, served, spaced, whole}));
}

TEST_F(SdProbe, TheListAlwaysEndsWithAnEmptyTextAndMustFitItsBuffer) {
    WriteMounts({});
    std::uint32_t length = 0;
    EXPECT_EQ(EnumSDDrives(m_sources, nullptr, &length, nullptr), QXR_OK);
    EXPECT_EQ(length, 2u);

    const std::string key = Drive("media/key", true);
    WriteMounts({{"/dev/sdz1", key}});
    length = 0;
    EXPECT_EQ(EnumSDDrives(m_sources, nullptr, &length, nullptr), QXR_OK);
    // With one drive the list holds the path, its zero and the closing zero; with none it still
    // takes two bytes.
    EXPECT_EQ(length, key.size() + 2);
    std::string list(length - 1, 'x');
    std::uint32_t count = 0;
    std::uint32_t room = length - 1;
    // A buffer one byte short fails, reports in room the length needed, and leaves the buffer as
    // it was.
    EXPECT_EQ(EnumSDDrives(m_sources, list.data(), &room, &count), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, length);
    EXPECT_EQ(list, std::string(length - 1, 'x'));

    // Once a buffer is given, both the length and the count pointers are required; only the sizing
    // call may pass no count.
    EXPECT_EQ(EnumSDDrives(m_sources, list.data(), nullptr, &count), QXR_INVALID_PARAM);
    EXPECT_EQ(EnumSDDrives(m_sources, list.data(), &room, nullptr), QXR_INVALID_PARAM);
    m_sources.mountTable = (m_root / "missing").string();
    // A mount table that cannot be read fails the probe instead of giving an empty list.
    EXPECT_EQ(EnumSDDrives(m_sources, nullptr, &room, nullptr), QXR_SD_ENUM_FAILED);
}

}  // namespace
