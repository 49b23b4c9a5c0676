// The commands a key receives for each of a few calls, counted in the trace the virtual
// key writes (virtualkey serve --trace): one line a command.
#pragma once

#include <string>

#include "P11Module.h"

// Prints the table for the module, whose token is the traced key; false when the calls
// could not be made.
bool PrintCommandCounts(const CP11Module& module, const std::string& traceFile);
