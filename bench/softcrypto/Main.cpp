// Throughput and operation rates of the software cryptography next to OpenSSL's, with the
// ratios at the end.
#include <cstdio>

#include "BenchSupport.h"
#include "RatioReporter.h"

int main(int argc, char** argv) {
#ifndef __OPTIMIZE__
    std::fprintf(stderr,
                 "warning: built without optimisation; configure with "
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo (scripts/build.sh normal)\n");
#endif
    RegisterHashBenchmarks();
    RegisterCipherBenchmarks();
    RegisterRsaBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
