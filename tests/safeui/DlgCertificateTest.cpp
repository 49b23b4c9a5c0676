/*
 * Checks how CDlgCertificate shows the validity of a one-certificate list against an injected
 * clock: TestClock returns g_nNow, which each case sets before the dialog is built. The cases sit
 * one tick on either side of each bound and exactly on each bound, so both bounds count as inside.
 * A last test checks that the real clock falls in a plausible range.
 */
#include <gtest/gtest.h>

#include <QTableWidget>
#include <cstring>
#include <memory>

#include "safeui/DlgCertificate.h"

namespace {

constexpr std::uint64_t kNotBefore = 132'235'200'000'000'000;  // 2020-01-15
constexpr std::uint64_t kNotAfter = 133'869'024'000'000'000;   // 2025-03-20
std::uint64_t g_nNow = 0;
std::uint64_t TestClock() { return g_nNow; }

void WriteFileTime(std::uint8_t (&bytes)[8], std::uint64_t value) {
    // Stores the 64-bit value least significant byte first: 0x0102 becomes 02 01 followed by six
    // zero bytes.
    for (int at = 0; at < 8; ++at) bytes[at] = static_cast<std::uint8_t>(value >> (8 * at));
}

struct ClockCase {
    std::uint64_t now;
    const char* status;
};

class CertificateValidity : public testing::TestWithParam<ClockCase> {};

TEST_P(CertificateValidity, IsToldByTheClockWithBothBoundsInside) {
    auto list = std::make_unique<SafeUICertList>();
    list->count = 1;
    std::strcpy(list->entries[0].container, "c");
    // Marks the entry's first certificate slot as present; the times below are written into that
    // same slot.
    list->entries[0].present[0] = 1;
    WriteFileTime(list->entries[0].certificates[0].notBefore, kNotBefore);
    WriteFileTime(list->entries[0].certificates[0].notAfter, kNotAfter);
    g_nNow = GetParam().now;
    CDlgCertificate dialog(list.get(), nullptr, TestClock);
    auto* table = dialog.findChild<QTableWidget*>("list");
    // Column 5 shows the period and column 6 the status worked out from the clock.
    EXPECT_EQ(table->item(0, 5)->text(), "2020/01/15-2025/03/20");
    EXPECT_EQ(table->item(0, 6)->text(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Clock, CertificateValidity,
                         testing::Values(ClockCase{kNotBefore - 1, "Invalid"},
                                         ClockCase{kNotBefore, "Valid"},
                                         ClockCase{kNotAfter, "Valid"},
                                         ClockCase{kNotAfter + 1, "Invalid"}));

TEST(CertificateClock, NowIsCountedFrom1601) {
    // 2020-01-01 and 2100-01-01 in FILETIME ticks.
    EXPECT_GT(CurrentFileTime(), 132'223'104'000'000'000ULL);
    EXPECT_LT(CurrentFileTime(), 157'469'184'000'000'000ULL);
}

}  // namespace
