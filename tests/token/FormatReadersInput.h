// The format record and application directory readers run over arbitrary bytes, for the
// robustness test and the fuzz target alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Takes a format record, a directory and a current DF from the input (bytes beyond its
// end are zero) and runs every reader over them. False when a reader answers what no
// input may give.
bool ReadFormatRecords(const std::uint8_t* data, std::size_t size);
