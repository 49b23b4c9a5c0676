// The readers of files the user's account keeps and of what other programs send it, over
// arbitrary bytes, for the seed tests and the fuzz targets alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Certificate store entries, registry hives and certificate cache slots; the first byte
// picks the reader. False when what was read does not come back the same once written again.
bool ReadUserFilesInput(const std::uint8_t* data, std::size_t size);

// A broadcast channel datagram. False when a message read does not come back the same once
// encoded again.
bool ReadBroadcastDatagramInput(const std::uint8_t* data, std::size_t size);
