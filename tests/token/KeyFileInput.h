// The readers of card key files and container records run over arbitrary bytes, for the
// robustness test and the fuzz target alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Walks the key-file items of the input from its start, and takes a container record and
// a configuration entry from it (bytes beyond its end are zero). False when a reader
// answers what no input may give.
bool ReadKeyFileInput(const std::uint8_t* data, std::size_t size);
