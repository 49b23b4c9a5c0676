// The seed test of a fuzz target: its reader holds on every seed of the corpus folder and on
// mutations of each, cut short and with bytes changed after the first (which picks the
// reader), made by a fixed generator so that every run reads the same inputs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "support/FuzzSeeds.h"

using FuzzReader = bool (*)(const std::uint8_t*, std::size_t);

inline void HoldsOnSeedsAndMutations(const char* corpus, FuzzReader read, int rounds = 500) {
    const auto seeds = ReadFuzzSeeds(std::filesystem::path(QXK_FUZZ_CORPUS) / corpus);
    ASSERT_FALSE(seeds.empty());
    std::mt19937 random(37);
    for (const auto& [name, bytes] : seeds) {
        ASSERT_TRUE(read(bytes.data(), bytes.size())) << name;
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::uint8_t> mutated = bytes;
            if (mutated.size() > 1 && round % 3) mutated.resize(1 + random() % mutated.size());
            for (int flips = 0; flips < 3 && mutated.size() > 1; ++flips)
                mutated[1 + random() % (mutated.size() - 1)] = static_cast<std::uint8_t>(random());
            ASSERT_TRUE(read(mutated.data(), mutated.size())) << name << ", round " << round;
        }
    }
    EXPECT_TRUE(read(nullptr, 0));
}
