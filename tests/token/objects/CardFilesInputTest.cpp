// The readers of what the token takes from card files hold on the fuzz target's seeds and
// on arbitrary bytes built around them.
#include <gtest/gtest.h>

#include <random>

#include "support/FuzzSeeds.h"
#include "token/CardFilesInput.h"

TEST(CardFilesInput, TheReadersHoldOnTheSeedsAndTheirMutations) {
    const auto seeds = ReadFuzzSeeds(std::filesystem::path(QXK_FUZZ_CORPUS) / "card_files");
    ASSERT_FALSE(seeds.empty());
    std::mt19937 random(37);
    for (const auto& [name, bytes] : seeds) {
        ASSERT_TRUE(ReadCardFilesInput(bytes.data(), bytes.size())) << name;
        for (int round = 0; round < 500; ++round) {
            std::vector<std::uint8_t> mutated = bytes;
            if (mutated.size() > 1 && round % 3) mutated.resize(1 + random() % mutated.size());
            for (int flips = 0; flips < 3 && mutated.size() > 1; ++flips)
                mutated[1 + random() % (mutated.size() - 1)] = static_cast<std::uint8_t>(random());
            ASSERT_TRUE(ReadCardFilesInput(mutated.data(), mutated.size()))
                << name << ", round " << round;
        }
    }
    EXPECT_TRUE(ReadCardFilesInput(nullptr, 0));
}
