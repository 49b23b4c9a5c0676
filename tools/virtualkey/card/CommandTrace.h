// A record of the commands a virtual key receives, for tests and benchmarks that count
// them.
#pragma once

#include <string>

#include "virtualkey/card/VirtualCard.h"

// Appends the header of every command (CLA INS P1 P2 and the length byte after it) to the
// file, one line each, as it arrives; the data, which may hold PINs and keys, is never
// written. The file stays open while the card keeps the trace. False when it cannot be
// opened.
bool TraceCommands(CVirtualCard& card, const std::string& path);
