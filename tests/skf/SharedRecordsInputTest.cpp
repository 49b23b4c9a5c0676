// The readers of the tables other processes of the user write hold on the fuzz target's
// seeds and on arbitrary bytes built around them.
#include <gtest/gtest.h>

#include <random>

#include "skf/SharedRecordsInput.h"
#include "support/FuzzSeeds.h"

TEST(SharedRecordsInput, TheReadersHoldOnTheSeedsAndTheirMutations) {
    const auto seeds = ReadFuzzSeeds(std::filesystem::path(QXK_FUZZ_CORPUS) / "shared_records");
    ASSERT_FALSE(seeds.empty());
    std::mt19937 random(37);
    for (const auto& [name, bytes] : seeds) {
        ASSERT_TRUE(ReadSharedRecordsInput(bytes.data(), bytes.size())) << name;
        for (int round = 0; round < 100; ++round) {
            std::vector<std::uint8_t> mutated = bytes;
            if (mutated.size() > 1 && round % 3 == 0) mutated.resize(1 + random() % mutated.size());
            for (int flips = 0; flips < 3 && mutated.size() > 1; ++flips)
                mutated[1 + random() % (mutated.size() - 1)] = static_cast<std::uint8_t>(random());
            ASSERT_TRUE(ReadSharedRecordsInput(mutated.data(), mutated.size()))
                << name << ", round " << round;
        }
    }
    EXPECT_TRUE(ReadSharedRecordsInput(nullptr, 0));
}
