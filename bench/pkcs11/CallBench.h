// One benchmark per PKCS#11 call and module, named "<call>/<module>", timed in
// microseconds per call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "P11Module.h"

void RegisterCallBenchmarks(const std::vector<std::unique_ptr<CP11Module>>& modules);

// The calls, in the order of the table.
std::vector<std::string> CallNames();
