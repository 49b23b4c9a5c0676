// Where the running program lies: the programs look for their configuration, language files
// and companions beside themselves.
#pragma once

#include <string>

// The folder of the running program's file, or "" when it cannot be read.
std::string ProgramFolder();
