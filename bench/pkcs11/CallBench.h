// One benchmark per PKCS#11 call and module, named "<call>/<module>", timed in
// microseconds per call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CommandTally.h"
#include "P11Module.h"

// With a trace file, the commands the first module's calls send its key are counted into
// tally, which outlives the benchmarks.
void RegisterCallBenchmarks(const std::vector<std::unique_ptr<CP11Module>>& modules,
                            const std::string& traceFile, CCommandTally* tally);

// The calls, in the order of the table.
std::vector<std::string> CallNames();
