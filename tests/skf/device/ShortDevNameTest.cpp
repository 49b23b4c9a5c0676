// The short-name table: names by kind and slot, kept across lookups and processes, freed
// slots taken again, full tables and long paths without names.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "pkcs11/ModuleEnvironment.h"
#include "skf/device/ShortDevNameManager.h"

namespace {

class ShortDevNameTest : public testing::Test {
protected:
    // SetUp stops the test unless Init answers 1, so every test body starts from a table that
    // initialised.
    void SetUp() override { ASSERT_EQ(m_table.Init(), 1); }

    // Declared before m_table, so the environment is built before the table and destroyed after
    // it, by C++ member order.
    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::None};
    CShortDevNameManager m_table;
};

}  // namespace

// Adding a path that is already held gives back its name without taking a second slot. Once
// hidraw0 is removed, slot 0 is the lowest free one, so hidraw7 takes HKEY0 while hidraw1 keeps
// HKEY1.
TEST_F(ShortDevNameTest, KeysTakeTheLowestFreeSlotAndKeepIt) {
    EXPECT_EQ(m_table.AddDevice("/dev/hidraw0"), "TAVRIMON_HKEY0");
    EXPECT_EQ(m_table.AddDevice("/dev/hidraw1"), "TAVRIMON_HKEY1");
    EXPECT_EQ(m_table.AddDevice("/dev/hidraw0"), "TAVRIMON_HKEY0");
    EXPECT_EQ(m_table.GetDevPath("TAVRIMON_HKEY1"), "/dev/hidraw1");

    m_table.RemoveDevice("/dev/hidraw0");
    EXPECT_FALSE(m_table.HasDevice("/dev/hidraw0"));
    EXPECT_FALSE(m_table.GetDevPath("TAVRIMON_HKEY0"));
    EXPECT_EQ(m_table.AddDevice("/dev/hidraw7"), "TAVRIMON_HKEY0");
    EXPECT_EQ(m_table.GetShortName("/dev/hidraw7"), "TAVRIMON_HKEY0");
}

// The digit counts slots shared by every kind: hidraw3 takes 0, the disk 1, the CD drive 2 and
// "E:" slot 3, whatever the prefix. Paths given no name take no slot.
TEST_F(ShortDevNameTest, ThePrefixTellsTheKindAndTheDigitTheSharedSlot) {
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"/dev/hidraw3", "TAVRIMON_HKEY0"},
        {"/media/disk1", "TAVRIMON_UKEY1"},
        {"/dev/cdrom", "TAVRIMON_UKEY2"},
        {"E:", "TAVRIMON_SDKEY3"},
        {"/dev/ttyUSB0", std::nullopt},
        {"/dev/HIDRAW0", std::nullopt},
        {"/dev/hid" + std::string(120, 'x'), std::nullopt},  // 128 characters
    };
    for (const Case& c : cases) EXPECT_EQ(m_table.AddDevice(c.path), c.name) << c.path;
    // "/dev/hid" is 8 characters, so with 119 more the path is 127 and is named. The 128-character
    // case above is refused. Slots 0 to 3 are held, so this one takes 4.
    EXPECT_EQ(m_table.AddDevice("/dev/hid" + std::string(119, 'x')), "TAVRIMON_HKEY4");
}

TEST_F(ShortDevNameTest, AFullTableGivesNoNameAndANameOrPathNotInItNoPath) {
    // Eight names, slots 0 to 7, fill the table, so a ninth path gets no name.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(m_table.AddDevice("/dev/hidraw" + std::to_string(i)));
    EXPECT_FALSE(m_table.AddDevice("/dev/hidraw8"));
    // GetDevPath looks up short names only: a device path gives nothing, and so does the name of a
    // slot past the last.
    EXPECT_FALSE(m_table.GetDevPath("/dev/hidraw0"));
    EXPECT_FALSE(m_table.GetDevPath("TAVRIMON_HKEY8"));
}

// Both processes see the key as new; between the look-up and the taking of a slot neither
// may let the other in.
TEST_F(ShortDevNameTest, ProcessesAddingOneNewKeyTogetherTakeOneSlot) {
    const std::string path = "/dev/hidraw5";
    // A hundred rounds make it likely that the two children's look-up and slot taking interleave
    // at least once.
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Each child builds and initialises its own manager, so the two meet only through
                // what Init shares across processes. A child exits 0 only when it got HKEY0.
                CShortDevNameManager own;
                ::_exit(own.Init() == 1 && own.AddDevice(path) == "TAVRIMON_HKEY0" ? 0 : 1);
            }
            children.push_back(child);
        }
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        // Had each child taken a slot, the second would have left HKEY1 naming the path in the
        // parent's table.
        ASSERT_FALSE(m_table.GetDevPath("TAVRIMON_HKEY1")) << "round " << round;
        // Freeing the path lets the next round see it as new again.
        m_table.RemoveDevice(path);
        ASSERT_FALSE(m_table.HasDevice(path));
    }
}
