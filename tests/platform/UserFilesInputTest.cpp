// The readers of the user's files and of the broadcast channel hold on the fuzz targets'
// seeds and on arbitrary bytes built around them.
#include <gtest/gtest.h>

#include <random>

#include "platform/UserFilesInput.h"
#include "support/FuzzSeeds.h"

namespace {

using Reader = bool (*)(const std::uint8_t*, std::size_t);

void HoldsOnSeedsAndMutations(const char* corpus, Reader read) {
    const auto seeds = ReadFuzzSeeds(std::filesystem::path(QXK_FUZZ_CORPUS) / corpus);
    ASSERT_FALSE(seeds.empty());
    std::mt19937 random(37);
    for (const auto& [name, bytes] : seeds) {
        ASSERT_TRUE(read(bytes.data(), bytes.size())) << name;
        for (int round = 0; round < 500; ++round) {
            std::vector<std::uint8_t> mutated = bytes;
            if (mutated.size() > 1 && round % 3) mutated.resize(1 + random() % mutated.size());
            for (int flips = 0; flips < 3 && mutated.size() > 1; ++flips)
                mutated[1 + random() % (mutated.size() - 1)] = static_cast<std::uint8_t>(random());
            ASSERT_TRUE(read(mutated.data(), mutated.size())) << name << ", round " << round;
        }
    }
    EXPECT_TRUE(read(nullptr, 0));
}

}  // namespace

TEST(UserFilesInput, TheReadersHoldOnTheSeedsAndTheirMutations) {
    HoldsOnSeedsAndMutations("user_files", ReadUserFilesInput);
    HoldsOnSeedsAndMutations("broadcast_datagram", ReadBroadcastDatagramInput);
}
