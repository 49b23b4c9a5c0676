/*
 * Tests how CHidReportTable turns a report descriptor into entries of report id and count, and how
 * it picks the entry a frame goes in. Each case parses hex text and checks what Parse returns. It
 * then checks that the entries come in table order and are numbered from 1.
 */
#include <gtest/gtest.h>

#include "Hex.h"
#include "device/transports/HidReportTable.h"

namespace {

// One descriptor, with the Parse result it must give and the entries it must yield in table order;
// a case that fails to parse expects no entries at all.
struct TableCase {
    const char* what;
    const char* descriptor;
    bool bRead;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> entries;  // id, count
};

TEST(HidReportTable, ReadsTheFeatureReportsOfADescriptor) {
    const TableCase cases[] = {
        {"one 8-bit array", "85 05 75 08 95 40 B1 02", true, {{5, 64}}},
        {"16-bit values", "85 01 75 10 95 0A B1 02", true, {{1, 20}}},
        {"items of one report add up",
         "85 01 75 08 95 04 B1 02 75 01 95 04 B1 02 B1 03",
         true,
         {{1, 5}}},
        {"input and output items do not count",
         "85 01 75 08 95 40 81 02 91 02 85 02 B1 02",
         true,
         {{2, 64}}},
        {"reports in the order first named",
         "75 08 85 03 95 10 B1 02 85 01 95 20 B1 02 85 03 B1 02",
         true,
         {{3, 48}, {1, 32}}},
        {"push and pop",
         "75 08 95 10 A4 85 02 95 40 B1 02 B4 85 01 B1 02",
         true,
         {{2, 64}, {1, 16}}},
        {"long item skipped", "FE 02 10 AA BB 85 01 75 08 95 02 B1 02", true, {{1, 2}}},
        {"4-byte data", "85 01 77 08 00 00 00 97 03 00 00 00 B3 02 00 00 00", true, {{1, 3}}},
        {"too long for the buffers",
         "85 01 75 08 96 00 08 B1 02 85 02 95 10 B1 02",
         true,
         {{2, 16}}},
        {"pop without push", "B4 85 01 75 08 95 40 B1 02", false, {}},
        {"truncated long item", "FE 05 10 AA", false, {}},
        {"truncated short item", "85 01 96 40", false, {}},
    };
    // A new table for each case, so no entry of an earlier case can show up in a later one.
    for (const TableCase& c : cases) {
        const auto bytes = Hex(c.descriptor);
        CHidReportTable table;
        ASSERT_EQ(table.Parse(bytes.data(), bytes.size()), c.bRead) << c.what;
        std::vector<std::pair<std::uint8_t, std::uint32_t>> entries;
        for (const auto& entry : table.Entries()) {
            entries.emplace_back(entry.reportId, entry.count);
            // number counts the entries from 1 in the order Entries gives them, so it always
            // equals the count collected so far.
            EXPECT_EQ(entry.number, entries.size()) << c.what;
        }
        EXPECT_EQ(entries, c.entries) << c.what;
    }
}

TEST(HidReportTable, ChoosesTheFirstReportThatHoldsAFrame) {
    const auto bytes = Hex("75 08 85 01 95 40 B1 02 85 02 95 10 B1 02 85 03 96 00 04 B1 02");
    CHidReportTable table;
    ASSERT_TRUE(table.Parse(bytes.data(), bytes.size()));
    // Largest is the entry with the greatest count, here report 3 with 1024, even though it comes
    // last in the table.
    EXPECT_EQ(table.Largest().reportId, 3);
    EXPECT_EQ(table.Largest().count, 1024u);
    EXPECT_EQ(table.ChooseFor(16)->reportId, 1);  // table order, not the tightest fit
    EXPECT_EQ(table.ChooseFor(65)->reportId, 3);
    // A frame that no entry holds gets nullptr, not the largest entry.
    EXPECT_EQ(table.ChooseFor(1025), nullptr);
    // A failed Parse on nothing leaves Largest with count 0, so the entries of the earlier
    // successful Parse are no longer used.
    EXPECT_FALSE(table.Parse(nullptr, 0));
    EXPECT_EQ(table.Largest().count, 0u);
}

}  // namespace
