// The data-object file reader over arbitrary bytes, for the robustness test and the fuzz
// target alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Parses the input as a whole object file and as bare items. False when the reader
// answers what no input may give: success with a value beyond its limit or beyond the
// input, or a file whose header claims more than the input.
bool ReadDataObjectInput(const std::uint8_t* data, std::size_t size);
