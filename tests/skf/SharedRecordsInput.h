// The readers of the tables other processes of the user write into named shared memory,
// over arbitrary table bytes, for the seed test and the fuzz target alike: the four record
// caches, the file caches' two tables, the exchange counter, and the object-change, slot
// and short-name tables. The first byte picks the table (its low bits) and whether the
// writer seals the records it leaves (its high bit), as a process that wrote wrong values
// under sound checks would; the rest is the table's bytes, cut or padded with zeros to its
// size. The bytes go into the table's shared memory as another process leaves them, and the
// reader opens the table while that process still holds it.
#pragma once

#include <cstddef>
#include <cstdint>

// The first byte's bit that has the writer seal the records it leaves.
inline constexpr std::uint8_t kSharedRecordsSealed = 0x80;

// False when a reader answers what no table may give: a record that failed its check or a
// record of another key handed out, an answer outside its table, a change the reader made
// that it does not see afterwards, a key still found after it was removed.
bool ReadSharedRecordsInput(const std::uint8_t* data, std::size_t size);
