// The list of file renames and deletions pending for the next boot, as raw multi-string
// bytes: entries in (source, destination) pairs, a deletion's destination empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The list without every pair of which either entry contains one of patterns (ASCII case
// ignored); an odd last entry stands alone. The result holds the kept entries, each with its
// NUL, and the final NUL. Reads only inside data, whether or not it ends in a double NUL.
std::vector<std::uint8_t> RemoveMatchingPairs(const std::vector<std::uint8_t>& data,
                                              const std::vector<std::string>& patterns);
