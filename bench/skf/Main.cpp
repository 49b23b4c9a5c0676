// skfbench --skf=PATH --p11=PATH,LABEL,PIN [--commands=TRACEFILE] [benchmark options]: times
// SKF calls of the library at PATH on the first key, after logging in to its first
// application with PIN, beside the same work through the PKCS#11 module on the token of
// that label, or beside OpenSSL for the signature the key makes; prints the medians side by
// side with their ratio. With the trace of the key (virtualkey serve --trace) it then counts
// the commands each SKF call sends; last, the time and commands of listing the keys and of
// connecting to one.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MedianRatioReporter.h"
#include "P11Module.h"
#include "SkfBench.h"
#include "SkfSession.h"
#include "token/objects/QXPkcs11Vendor.h"

namespace {

bool TakeOption(const char* argument, const char* name, std::string* value) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0) return false;
    *value = argument + length;
    return true;
}

// A session of the module on its token with an SM4 session key made in it.
bool OpenP11Side(CP11Module& module, BenchSides* sides, std::string* fault) {
    if (!module.Load(fault) || !module.FindTokenSlot(fault)) return false;
    CK_FUNCTION_LIST* f = module.Functions();
    if (f->C_Initialize(nullptr) != CKR_OK ||
        f->C_OpenSession(module.Slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &sides->session) !=
            CKR_OK) {
        *fault = "no session";
        return false;
    }
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE sm4 = CKK_SM4;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE value[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                         0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                          {CKA_KEY_TYPE, &sm4, sizeof sm4},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_VALUE, value, sizeof value}};
    if (f->C_CreateObject(sides->session, key, std::size(key), &sides->sm4Key) != CKR_OK) {
        *fault = "no SM4 session key";
        return false;
    }
    sides->p11 = f;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef __OPTIMIZE__
    std::fprintf(stderr,
                 "warning: built without optimisation; configure with "
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo (scripts/build.sh normal)\n");
#endif
    std::string skfPath, p11Option, traceFile;
    // Defaults that keep the medians steady on a shared machine; options given on the
    // command line come later and win.
    char repetitions[] = "--benchmark_repetitions=10";
    char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    char minTime[] = "--benchmark_min_time=0.05";
    std::vector<char*> arguments{argv[0], repetitions, aggregatesOnly, minTime};
    for (int i = 1; i < argc; ++i) {
        if (!TakeOption(argv[i], "--skf=", &skfPath) &&
            !TakeOption(argv[i], "--p11=", &p11Option) &&
            !TakeOption(argv[i], "--commands=", &traceFile))
            arguments.push_back(argv[i]);
    }
    const auto first = p11Option.find(','), second = p11Option.find(',', first + 1);
    if (skfPath.empty() || first == std::string::npos || second == std::string::npos) {
        std::fprintf(stderr,
                     "usage: skfbench --skf=PATH --p11=PATH,LABEL,PIN "
                     "[--commands=TRACEFILE] [benchmark options]\n");
        return 2;
    }
    const std::string userPin = p11Option.substr(second + 1);
    CP11Module module("PKCS#11", p11Option.substr(0, first),
                      p11Option.substr(first + 1, second - first - 1), userPin);
    CSkfSession skf(skfPath);
    BenchSides sides{&skf, nullptr, 0, 0};
    std::string fault;
    if (!skf.Open(userPin, &fault) || !OpenP11Side(module, &sides, &fault)) {
        std::fprintf(stderr, "skfbench: %s\n", fault.c_str());
        return 1;
    }
    RegisterSkfBenchmarks(sides);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    const CCommandTally noCounts;  // the commands are counted per call below
    CMedianRatioReporter reporter(SkfRowNames(), {"SKF", "beside"}, noCounts);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const bool bCounted = traceFile.empty() || PrintSkfCommandCounts(skf, traceFile);
    const bool bListed = PrintSkfDeviceCalls(skf, traceFile);
    module.Functions()->C_Finalize(nullptr);
    return bCounted && bListed ? 0 : 1;
}
