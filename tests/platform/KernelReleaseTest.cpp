/*
 * Checks that ParseKernelRelease takes up to three dot-separated numbers from the head of a kernel
 * release string and ignores any suffix. A part that is empty, starts with a sign or is too large
 * for an int reads 0, and so does every part after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/KernelRelease.h"

namespace {

TEST(KernelRelease, ReadsTheNumbersAtTheHeadOfTheRelease) {
    const struct {
        std::string release;
        int major, minor, build;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.0-91-generic", 5, 15, 0},
        {"6.8.0-rc3", 6, 8, 0},
        {"4.19.312", 4, 19, 312},
        {"6.1", 6, 1, 0},
        {"6", 6, 0, 0},
        {"6..1", 6, 0, 0},
        {"", 0, 0, 0},
        {"-6.1.0", 0, 0, 0},
        {"6.99999999999.7", 6, 0, 0},
        {"99999999999.1.2", 0, 0, 0},
        {"6.1.2147483648", 6, 1, 0},
    };
    // Each expectation streams the release string, so a failure names its case.
    for (const auto& c : cases) {
        const KernelVersion version = ParseKernelRelease(c.release);
        EXPECT_EQ(version.major, c.major) << c.release;
        EXPECT_EQ(version.minor, c.minor) << c.release;
        EXPECT_EQ(version.build, c.build) << c.release;
    }
}

}  // namespace
