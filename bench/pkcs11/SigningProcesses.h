// RSA-2048 signatures per second on the key of the first module: one process signing
// alone, then two processes signing in turn, each with its own login, with the commands a
// signature cost the key (counted in its trace) and the ratio of the two throughputs.
#pragma once

#include <string>

#include "P11Module.h"

// False when a process could not sign. The module must not be initialised in this process.
bool PrintSigningProcesses(const CP11Module& module, const std::string& traceFile);
