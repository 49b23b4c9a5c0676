// The checks of each family of shared tables, over the table's bytes from an input. Each
// answers false when its reader gives what no table may give (see SharedRecordsInput.h).
#pragma once

#include <cstddef>
#include <cstdint>

// sealed: the writer sealed the records it left in use.
bool ReadRecordCacheTable(std::uint32_t cacheType, const std::uint8_t* data, std::size_t size,
                          bool sealed);
bool ReadFileCacheTable(const std::uint8_t* data, std::size_t size, bool sealed);
bool ReadLargeFileIndexTable(const std::uint8_t* data, std::size_t size, bool sealed);
bool ReadCardFactsTable(const std::uint8_t* data, std::size_t size);
bool ReadObjectChangeTable(const std::uint8_t* data, std::size_t size);
bool ReadSlotTable(const std::uint8_t* data, std::size_t size);
bool ReadShortDevNameTable(const std::uint8_t* data, std::size_t size);
