/*
 * Tests the slot-info table and the object-change table within one process. The cases cover slot
 * numbers from 1 up with reuse of the lowest freed one, and full tables that ignore further keys.
 * They also cover how change ticks are stamped, how recorded changes are reported after a
 * generation, and lookup by device path, by serial and by label-serial prefix. SetUp maps both
 * tables and plugs three test keys whose labels and serials differ in case. TearDown removes both
 * tables' memory and mutex by name. The last test checks that the process-wide instances, which
 * are never mapped, refuse or ignore every call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/NamedObjects.h"
#include "token/TestKeys.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/SlotInfoShareMemory.h"

namespace {

using Paths = std::vector<std::string>;
using SlotIds = std::vector<std::uint32_t>;

class ShareMemoryTablesTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_slots.Init(), 1);
        ASSERT_EQ(m_changes.Init(), 1);
        // Labels and serials are plugged in mixed case; the tables report them upper-cased, as
        // GAMMA and 1B in the tests below.
        m_keys.Plug("/dev/hidraw0", {"Alpha", "0A"});
        m_keys.Plug("/dev/hidraw1", {"alphabet", "1b"});
        m_keys.Plug("/dev/hidraw2", {"Gamma", "2C"});
    }
    void TearDown() override {
        CNamedSharedMemory::Remove(m_slots.GetName());
        CNamedMutex::Remove(m_slots.GetMutexName());
        CNamedSharedMemory::Remove(m_changes.GetName());
        CNamedMutex::Remove(m_changes.GetMutexName());
    }

    // A failing GetSlotIDs is flagged by the EXPECT and yields an empty list.
    SlotIds SlotIDs() {
        SlotIds ids;
        EXPECT_TRUE(m_slots.GetSlotIDs(&ids));
        return ids;
    }
    Paths DevNames() {
        Paths names;
        EXPECT_TRUE(m_slots.GetDevNames(&names));
        return names;
    }

    ScopedNamePrefix m_prefix;
    ScopedTestKeys m_keys;
    CSlotInfoShareMemory m_slots;
    CPKCSObjectChangeEventShareMemory m_changes;
};

}  // namespace

TEST_F(ShareMemoryTablesTest, SlotsAreGivenLowestFirstAndFreedWhole) {
    EXPECT_EQ(m_slots.IsSlotInfosInited(), 0u);
    m_slots.AddDevice("/dev/hidraw0");  // before initialisation: nothing
    EXPECT_EQ(SlotIDs(), SlotIds{});

    ASSERT_TRUE(m_slots.InitSlotInfos({"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"}));
    // A second initialisation is refused and leaves the three entries as they were.
    EXPECT_FALSE(m_slots.InitSlotInfos({"/dev/hidraw2"}));
    EXPECT_EQ(m_slots.IsSlotInfosInited(), 1u);
    // Slots are numbered from 1 in the order the paths were given.
    EXPECT_EQ(SlotIDs(), (SlotIds{1, 2, 3}));

    ASSERT_TRUE(m_slots.FreeSlotID(2));
    // Freeing an already free slot fails.
    EXPECT_FALSE(m_slots.FreeSlotID(2));
    SlotInfoEntry entry{};
    EXPECT_FALSE(m_slots.GetSlotInfo(2, &entry));
    EXPECT_EQ(SlotIDs(), (SlotIds{1, 3}));
    m_slots.AddDevice("/dev/hidraw9");  // a key that cannot be opened still gets its slot
    // hidraw9 takes slot 2, the lowest free one, so it appears between hidraw0 and hidraw2 in slot
    // order.
    EXPECT_EQ(DevNames(), (Paths{"/dev/hidraw0", "/dev/hidraw9", "/dev/hidraw2"}));
    ASSERT_TRUE(m_slots.GetSlotInfo(2, &entry));
    // The key on hidraw9 could not be opened, so its label and serial are empty.
    EXPECT_STREQ(entry.label, "");
    EXPECT_STREQ(entry.serial, "");

    ASSERT_TRUE(m_slots.GetSlotInfo(3, &entry));
    EXPECT_STREQ(entry.devicePath, "/dev/hidraw2");
    EXPECT_STREQ(entry.label, "GAMMA");
    EXPECT_EQ(entry.inUse, 1u);
    EXPECT_EQ(entry.filled, 1u);

    // 0 is never a slot ID, 9 lies past the table, and 0xFFFFFFFF checks the top of the range; all
    // three are refused.
    for (std::uint32_t slotId : {0u, 9u, 0xFFFFFFFFu}) {
        EXPECT_EQ(m_slots.IsSlotIDUsed(slotId), 0u) << slotId;
        EXPECT_FALSE(m_slots.FreeSlotID(slotId)) << slotId;
        EXPECT_FALSE(m_slots.GetSlotInfo(slotId, &entry)) << slotId;
    }
}

TEST_F(ShareMemoryTablesTest, FullTablesLeaveAFurtherKeyOut) {
    Paths nine;
    // Nine paths, hidraw10 to hidraw18.
    for (int i = 0; i < 9; ++i) nine.push_back("/dev/hidraw" + std::to_string(10 + i));
    ASSERT_TRUE(m_slots.InitSlotInfos(nine));
    // Only the first eight are kept; the ninth does not fit.
    EXPECT_EQ(DevNames(), Paths(nine.begin(), nine.begin() + 8));
    m_slots.AddDevice("/dev/hidraw0");
    // Adding to the full table changes nothing.
    EXPECT_EQ(DevNames(), Paths(nine.begin(), nine.begin() + 8));

    // Eight serials fill the change table, so the ninth cannot get an entry.
    for (std::uint32_t i = 0; i < 8; ++i) m_changes.SetChangeEvent(std::to_string(i).c_str(), i);
    m_changes.SetChangeEvent("ninth", 9);
    EXPECT_FALSE(m_changes.HasChangeEvent("ninth"));
    std::uint32_t tick = 0;
    ASSERT_TRUE(m_changes.GetChangeEvent("7", &tick));
    EXPECT_EQ(tick, 7u);
    // Clearing one entry frees a place, and the ninth serial then gets in.
    EXPECT_EQ(m_changes.ClearChangeEvent("3"), 1);
    m_changes.SetChangeEvent("ninth", 9);
    EXPECT_TRUE(m_changes.HasChangeEvent("ninth"));
}

// A process that saw one change must see the next, even within the same millisecond and
// across the tick's wrap-around.
TEST_F(ShareMemoryTablesTest, ChangesStampedInOneTickStillDiffer) {
    struct Case {
        std::uint32_t present;
        std::uint32_t tick;
        std::uint32_t stamped;
    };
    // Each case traces present, given and stamped tick. From 100, tick 101 is kept as 101. Ticks
    // 100 and 90 are not later, so each gives 101. From 0xFFFFFFFF, the same tick wraps to 0. From
    // 0xFFFFFFF0, tick 5 counts as later across the wrap and is kept.
    const Case cases[] = {
        {100, 101, 101},    {100, 100, 101}, {100, 90, 101}, {0xFFFFFFFF, 0xFFFFFFFF, 0},
        {0xFFFFFFF0, 5, 5},
    };
    for (const Case& c : cases) {
        m_changes.SetChangeEvent("key", c.present);
        EXPECT_EQ(m_changes.StampChangeEvent("key", c.tick), c.stamped)
            << c.present << " " << c.tick;
        std::uint32_t recorded = 0;
        ASSERT_TRUE(m_changes.GetChangeEvent("key", &recorded));
        EXPECT_EQ(recorded, c.stamped);
    }
    // A serial without an entry takes the tick as given.
    EXPECT_EQ(m_changes.StampChangeEvent("new key", 42), 42u);
}

// A reader that saw generation g is told the changes after it, in order, while the entry
// still keeps them all; one that missed more than it keeps, or a key without an entry, is
// told nothing and reads every object again.
TEST_F(ShareMemoryTablesTest, ChangesAreToldAfterTheGenerationSeenWhileAllAreKept) {
    // Records twenty changes, with file IDs 0xEF61 to 0xEF74, bringing the entry to generation 20.
    for (std::uint16_t i = 0; i < 20; ++i) {
        ObjectChangeRecord change{};
        change.kind = kObjectFileWritten;
        change.fileId = static_cast<std::uint16_t>(0xEF61 + i);
        ASSERT_TRUE(m_changes.RecordChange("key", 1000 + i, change, nullptr));
    }
    struct Case {
        std::uint32_t seen;
        bool told;
        std::size_t count;
    };
    // Seen 20 gives nothing new, 19 gives one change and 4 gives sixteen. Seen 3 would need
    // seventeen, more than the entry keeps, and 0 fails for the same reason.
    const Case cases[] = {
        {20, true, 0}, {19, true, 1}, {4, true, 16}, {3, false, 0}, {0, false, 0}};
    for (const Case& c : cases) {
        std::vector<ObjectChangeRecord> told;
        ObjectChangeMark mark;
        EXPECT_EQ(m_changes.ChangesSince("key", c.seen, &told, &mark), c.told) << c.seen;
        // The mark always carries the current generation, whether or not changes were told.
        EXPECT_EQ(mark.generation, 20u);
        ASSERT_EQ(told.size(), c.count) << c.seen;
        for (std::size_t i = 0; i < told.size(); ++i)
            EXPECT_EQ(told[i].fileId, 0xEF61 + c.seen + i) << c.seen;
    }
    std::vector<ObjectChangeRecord> told;
    // The mark is prefilled so the test shows that an unknown key resets its generation to 0.
    ObjectChangeMark mark{1, 1};
    EXPECT_FALSE(m_changes.ChangesSince("other key", 0, &told, &mark));
    EXPECT_EQ(mark.generation, 0u);
    // A new tick set from outside tells of some change, not which.
    m_changes.SetChangeEvent("key", 5000);
    ASSERT_TRUE(m_changes.ChangesSince("key", 20, &told, &mark));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, kAnyObjectChanged);
}

TEST_F(ShareMemoryTablesTest, DevicePathsMatchExactlyAndSkipAnotherKeysSerial) {
    // hidraw0 was reused by another key before the table caught up.
    ASSERT_TRUE(m_slots.InitSlotInfos({"/dev/hidraw0", "/dev/hidraw1"}));
    // hidraw0 now holds a key with serial 3D. AddDevice gives it slot 3, while slot 1 still names
    // hidraw0 with serial 0A.
    m_keys.Plug("/dev/hidraw0", {"Delta", "3D"});
    m_slots.AddDevice("/dev/hidraw0");

    // Paths must match exactly: the upper-cased path and the bare prefix find nothing. With no
    // serial or an empty one, the lowest matching slot wins. Serials match regardless of case: 3d
    // finds slot 3, and 1B finds the key plugged as 1b.
    struct Case {
        const char* path;
        const char* serial;
        std::uint32_t expected;  // 0: none
    } cases[] = {
        {"/dev/hidraw0", nullptr, 1}, {"/dev/hidraw0", "", 1},   {"/dev/hidraw0", "0A", 1},
        {"/dev/hidraw0", "3d", 3},    {"/dev/hidraw0", "4E", 0}, {"/DEV/HIDRAW0", nullptr, 0},
        {"/dev/hidraw", nullptr, 0},  {"/dev/hidraw1", "1B", 2}, {"/dev/hidraw2", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t slotId = 0;
        EXPECT_EQ(m_slots.FindSlotIDByDevName(c.path, c.serial, &slotId), c.expected != 0)
            << (c.path ? c.path : "null") << " " << (c.serial ? c.serial : "null");
        // slotId stays 0 when the lookup fails.
        EXPECT_EQ(slotId, c.expected) << (c.path ? c.path : "null");
    }
}

TEST_F(ShareMemoryTablesTest, LabelAndSerialTextsMatchAsPrefixes) {
    const std::string longest(32, 'L');
    // The label and serial are 35 characters long; the table cuts each of them to 32.
    m_keys.Plug("/dev/hidraw3", {longest + "cut", std::string(32, 's') + "cut"});
    ASSERT_TRUE(
        m_slots.InitSlotInfos({"/dev/hidraw2", "/dev/hidraw1", "/dev/hidraw0", "/dev/hidraw3"}));
    // The text is 32 label characters, an opening parenthesis, the 32 upper-cased serial
    // characters and a closing parenthesis, 66 in all.
    const std::string longestText = longest + "(" + std::string(32, 'S') + ")";
    ASSERT_EQ(longestText.size(), 66u);

    std::vector<std::string> labelSNs;
    ASSERT_TRUE(m_slots.GetLabelSNs(&labelSNs));
    // The texts come in slot order as LABEL(SERIAL), upper-cased.
    EXPECT_EQ(labelSNs,
              (std::vector<std::string>{"GAMMA(2C)", "ALPHABET(1B)", "ALPHA(0A)", longestText}));

    // A case's text matches when it is a prefix of a slot's text, and the lowest such slot wins.
    // ALPHA finds ALPHABET(1B) in slot 2 before slot 3, and the empty text finds slot 1. Matching
    // is case-sensitive, so alpha finds nothing, and any text longer than a slot's text fails.
    struct Case {
        std::string text;
        std::uint32_t expected;  // 0: none
    } cases[] = {
        {"ALPHA", 2},      {"ALPHA(", 3}, {"ALPHA(0A)", 3}, {"ALPHABET(1B)", 2},    {"alpha", 0},
        {"ALPHA(0A)x", 0}, {"", 1},       {longestText, 4}, {longestText + "x", 0},
    };
    for (const Case& c : cases) {
        std::uint32_t slotId = 0;
        EXPECT_EQ(m_slots.FindSlotIDByLabelSN(c.text.c_str(), &slotId), c.expected != 0) << c.text;
        EXPECT_EQ(slotId, c.expected) << c.text;
    }
}

TEST_F(ShareMemoryTablesTest, ChangeEventsAreKeptPerSerial) {
    m_changes.SetChangeEvent("0A", 100);
    m_changes.SetChangeEvent("0B", 200);
    m_changes.SetChangeEvent("0A", 300);
    std::uint32_t tick = 0;
    ASSERT_TRUE(m_changes.GetChangeEvent("0A", &tick));
    EXPECT_EQ(tick, 300u);
    // Unlike slot serials, change-event serials are matched case-sensitively.
    EXPECT_FALSE(m_changes.HasChangeEvent("0a"));

    // One entry per serial: clearing it once leaves none behind.
    EXPECT_EQ(m_changes.ClearChangeEvent("0A"), 1);
    EXPECT_FALSE(m_changes.HasChangeEvent("0A"));
    // Clearing a serial that has no entry also returns 1.
    EXPECT_EQ(m_changes.ClearChangeEvent("unknown"), 1);
    ASSERT_TRUE(m_changes.GetChangeEvent("0B", &tick));
    EXPECT_EQ(tick, 200u);

    // A 35-character serial gets an entry, but a 36-character one does not.
    const std::string longest(35, 'S');
    m_changes.SetChangeEvent(longest.c_str(), 1);
    m_changes.SetChangeEvent((longest + "X").c_str(), 2);
    EXPECT_TRUE(m_changes.HasChangeEvent(longest.c_str()));
    EXPECT_FALSE(m_changes.HasChangeEvent((longest + "X").c_str()));
    // A null serial is ignored.
    m_changes.SetChangeEvent(nullptr, 3);
    EXPECT_FALSE(m_changes.HasChangeEvent(nullptr));
}

TEST_F(ShareMemoryTablesTest, WithoutAMappingEveryOperationDoesNothing) {
    // The process's objects, made on first use without their mappings.
    CSlotInfoShareMemory& slots = *CSlotInfoShareMemory::GetInstance();
    CPKCSObjectChangeEventShareMemory& changes = *CPKCSObjectChangeEventShareMemory::GetInstance();
    // GetInstance returns the same object on every call.
    EXPECT_EQ(&slots, CSlotInfoShareMemory::GetInstance());
    EXPECT_FALSE(slots.InitSlotInfos({"/dev/hidraw0"}));
    slots.AddDevice("/dev/hidraw0");
    SlotIds ids;
    EXPECT_FALSE(slots.GetSlotIDs(&ids));
    std::uint32_t slotId = 0;
    EXPECT_FALSE(slots.FindSlotIDByLabelSN("", &slotId));
    EXPECT_EQ(slots.Lock(), QXR_FAILED);
    changes.SetChangeEvent("0A", 1);
    EXPECT_EQ(changes.ClearChangeEvent("0A"), 0);
    // No key was opened by any of these calls.
    EXPECT_EQ(m_keys.Opens(), 0);
    // The fixture's own mapped tables are untouched by the unmapped instances.
    EXPECT_EQ(SlotIDs(), SlotIds{});
    EXPECT_FALSE(m_changes.HasChangeEvent("0A"));
    // Destroying both instances means a later test gets fresh objects.
    CSlotInfoShareMemory::DestroyInstance();
    CPKCSObjectChangeEventShareMemory::DestroyInstance();
}
