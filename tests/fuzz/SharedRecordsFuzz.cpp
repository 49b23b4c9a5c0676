// The readers of the tables other processes of the user write into shared memory: record
// caches, file caches, the exchange counter, object-change marks, slots and short names.
#include <cstddef>
#include <cstdint>

#include "skf/SharedRecordsInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadSharedRecordsInput(data, size)) __builtin_trap();
    return 0;
}
