// A file of records of one size, as a child process writes what its parent checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The file's records of recordSize bytes; a part record at the end is one too, shorter.
inline std::vector<std::vector<std::uint8_t>> RecordsOf(const std::string& path,
                                                        std::size_t recordSize) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    std::vector<std::vector<std::uint8_t>> records;
    for (std::size_t at = 0; at < bytes.size(); at += recordSize)
        records.emplace_back(
            bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + recordSize, bytes.size())));
    return records;
}
