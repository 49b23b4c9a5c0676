// The seed inputs of a fuzz target, read from its corpus folder, so that every build runs
// them as an ordinary test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// (file name, bytes) of every file in the folder, by name.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> ReadFuzzSeeds(
    const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        seeds.emplace_back(entry.path().filename().string(),
                           std::vector<std::uint8_t>{std::istreambuf_iterator<char>(file),
                                                     std::istreambuf_iterator<char>()});
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}
