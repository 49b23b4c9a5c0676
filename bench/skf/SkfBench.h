// The benchmark's rows: each SKF call beside what it is compared with, named
// "<row>/SKF" and "<row>/beside", timed in microseconds per call; and the commands the key
// receives for each SKF call.
#pragma once

#include <string>
#include <vector>

#include "P11Module.h"
#include "SkfSession.h"

// What the rows run against: the SKF session, and a session of the PKCS#11 module on the
// same key with an SM4 session key.
struct BenchSides {
    const CSkfSession* skf;
    CK_FUNCTION_LIST* p11;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE sm4Key;
};

void RegisterSkfBenchmarks(const BenchSides& sides);
std::vector<std::string> SkfRowNames();

// Prints the commands each SKF call sent beside its goal; false when a call failed.
bool PrintSkfCommandCounts(const CSkfSession& skf, const std::string& traceFile);

// Prints the median time and the commands of listing the keys and of connecting to one and
// disconnecting; false when a call failed.
bool PrintSkfDeviceCalls(const CSkfSession& skf, const std::string& traceFile);
