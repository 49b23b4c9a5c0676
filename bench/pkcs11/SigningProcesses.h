// RSA-2048 signatures per second on the key of the first module: one process signing
// alone, then two and four processes signing together, each with its own login, in rounds;
// with the commands a signature cost the key (counted in its trace), the rate against one
// process's in the same round and the machine's load; a figure that misses its goal is marked.
#pragma once

#include <string>

#include "P11Module.h"

// False when a process could not sign. The module must not be initialised in this process.
bool PrintSigningProcesses(const CP11Module& module, const std::string& traceFile);
