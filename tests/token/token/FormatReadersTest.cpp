/*
 * Checks that the format-record readers return true on any bytes, and that an app name filling its
 * whole field is matched over that field alone. The first test feeds seeded random inputs and
 * uniform fills to ReadFormatRecords; the second builds a configured-app record and a directory
 * for ChooseApp.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "token/FormatReadersInput.h"
#include "token/token/FormatInfo.h"

TEST(FormatReaders, HoldOnArbitraryBytes) {
    const std::size_t full = sizeof(FormatInfo) + sizeof(AppInfo);
    // A fixed seed makes a failing round repeat exactly.
    std::mt19937 random(20260113);
    std::uniform_int_distribution<int> byte(0, 255);
    // Lengths run from empty to 16 bytes past a full record and directory.
    std::uniform_int_distribution<std::size_t> length(0, full + 16);
    std::vector<std::uint8_t> data;
    for (int round = 0; round < 20000; ++round) {
        data.resize(length(random));
        for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(byte(random));
        // Steer a third of the rounds to formatted records with the common models, where
        // the directory is read.
        if (round % 3 == 0 && data.size() > 4) {
            data[0] = 1;
            data[1] = 0;
            data[2] |= API_TYPE_GM;
            // The model cycles 1 to 5: round 0 gets 1, round 3 gets 4, round 6 gets 2.
            data[3] = static_cast<std::uint8_t>(1 + round % 5);
        }
        ASSERT_TRUE(ReadFormatRecords(data.data(), data.size())) << "round " << round;
    }
    for (std::uint8_t fill : {0x00, 0x01, 0x7F, 0xFF}) {
        data.assign(full, fill);
        EXPECT_TRUE(ReadFormatRecords(data.data(), data.size())) << int(fill);
    }
    // An empty null input must hold too.
    EXPECT_TRUE(ReadFormatRecords(nullptr, 0));
}

TEST(FormatReaders, NamesFillingTheirWholeFieldAreComparedOverItOnly) {
    FormatInfo format{};
    format.formatted = 1;
    format.interfaces = 0x07;
    format.commonAppModel = COMMON_MODEL_CONFIG;
    std::memset(format.appName, 'A', kAppNameSize);
    AppInfo directory{};
    std::memset(directory.entries[3].name, 'A', kAppNameSize);
    // A comparison running past the name's field would meet this byte and miss the match.
    directory.entries[3].size[0] = 'B';  // right behind the name
    // One 'A' short, so this earlier entry must not match.
    std::memset(directory.entries[1].name, 'A', kAppNameSize - 1);
    const AppChoice choice = ChooseApp(format, directory);
    EXPECT_EQ(choice.model, AppModel::ConfiguredApp);
    EXPECT_EQ(choice.index, 3u);
    EXPECT_EQ(choice.DfId(), 0x4F05);
}
